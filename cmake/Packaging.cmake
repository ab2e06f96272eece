# The Debian package of the desktop program, made by CPack's DEB generator
# (scripts/package.sh runs it on the release build): the program, its desktop entry, its icons
# in the hicolor theme, the copyright file and a changelog. Depends are computed by
# dpkg-shlibdeps from the libraries the program links, and name a Chinese font.
if(NOT SIGNALYARD_BUILD_GUI)
  return()
endif()

set(SIGNALYARD_PACKAGE_NAME "signalyard" CACHE STRING "Debian package name of the desktop program")
set(SIGNALYARD_PACKAGE_MAINTAINER "Signalyard maintainers <signalyard@norvath.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(sy_packaging ${CMAKE_SOURCE_DIR}/packaging)
set(sy_doc share/doc/${SIGNALYARD_PACKAGE_NAME})

install(TARGETS signalyard RUNTIME DESTINATION bin)
# strip (CPACK_STRIP_FILES) leaves the compiler's and the linker's .comment, which names their
# versions and nothing a user needs; Debian's own packages lose it and any .note when stripped.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/$<TARGET_FILE_NAME:signalyard>\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${sy_packaging}/${SIGNALYARD_APP_IDENTIFIER}.desktop DESTINATION share/applications)
# The bundle icons of the application configuration, by the size each one is drawn at.
foreach(icon "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${sy_packaging}/icons/${file} DESTINATION share/icons/hicolor/${size}/apps
          RENAME ${SIGNALYARD_APP_IDENTIFIER}.png)
endforeach()
install(FILES ${sy_packaging}/copyright DESTINATION ${sy_doc})
# The manual page, compressed as policy asks (gzip -9n: no name or time stamp inside).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sy_packaging}/signalyard.1)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9n -c ${sy_packaging}/signalyard.1
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/signalyard.1.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/signalyard.1.gz DESTINATION share/man/man1)
# The changelog names the package's own version, which scripts/package.sh may set at packaging
# time (an update package of the same build): cpack writes it (cmake/PackagingChangelog.cmake),
# so it always matches the control file.
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${sy_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${SIGNALYARD_PACKAGE_NAME})
# The version the program reports.
set(CPACK_PACKAGE_VERSION ${SIGNALYARD_APP_VERSION})
set(CPACK_PACKAGE_CONTACT ${SIGNALYARD_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VENDOR "norvath")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The page is all Chinese: without a font that has its characters each one is a box, and a
# Debian installed without Recommends has none. The font the page asks for first, or one a
# Chinese desktop may have already. cpack puts the computed library Depends beside it.
string(JOIN " | " CPACK_DEBIAN_PACKAGE_DEPENDS fonts-noto-cjk fonts-wqy-microhei fonts-wqy-zenhei
            fonts-arphic-uming fonts-arphic-ukai)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop assistant for alpha research on BRAIN")
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Signalyard signs in to the BRAIN research platform, generates candidate
expressions in three stages, runs them as simulations in the background,
keeps an encrypted local alpha library and decides which alphas may be
submitted. Its data stays in the user's own data folder.")
# Written by cpack before it installs, with the version it packages.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/PackagingChangelog.cmake)
set(CPACK_SY_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

include(CPack)

# A plain `cmake --install` (no cpack) still finds a changelog of the configured version.
include(${CMAKE_SOURCE_DIR}/cmake/PackagingChangelog.cmake)
