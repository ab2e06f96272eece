# Build settings compiled into the program through one generated header
# (generated/signalyard/settings.h). Values that must not live in the source as literals
# (pass phrases, public keys, identifiers) are cache variables here.
set(SIGNALYARD_APP_IDENTIFIER "com.norvath.signalyard" CACHE STRING "Application identifier (data folder name, credential services)")
set(SIGNALYARD_APP_VERSION "${PROJECT_VERSION}" CACHE STRING "Application version shown to the page")

configure_file(${CMAKE_SOURCE_DIR}/src/common/settings.h.in ${CMAKE_BINARY_DIR}/generated/signalyard/settings.h @ONLY)
