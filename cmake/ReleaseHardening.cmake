# The release build is hardened the way Debian hardens its own packages: fortified libc calls,
# the stack protector, no format string that is not a literal, relocations read-only and bound
# at start. The flags come from this machine's dpkg-buildflags with every hardening feature on,
# read at each configure, so a newer dpkg's additions arrive by themselves. Everything the release
# build makes gets them: the program users install, and the benchmarks, whose figures should
# measure what users run. The sanitizer builds keep their own flags.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release" OR SIGNALYARD_SANITIZE OR SIGNALYARD_TSAN)
  return()
endif()

find_program(SY_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT SY_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) is needed for the release build's flags")
endif()

function(sy_dpkg_buildflags kind out)
  # Run in the source folder: dpkg maps that folder to "." in file names (-ffile-prefix-map), so
  # the program holds no path of the machine that built it.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${SY_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE flags
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # The build type keeps choosing the optimisation level (-O3 where dpkg says -O2), and no debug
  # information is made that the package would strip again at once.
  list(FILTER flags EXCLUDE REGEX "^-(O|g)")
  list(JOIN flags " " flags)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

sy_dpkg_buildflags(CPPFLAGS sy_cppflags)
sy_dpkg_buildflags(CFLAGS sy_cflags)
sy_dpkg_buildflags(CXXFLAGS sy_cxxflags)
sy_dpkg_buildflags(LDFLAGS sy_ldflags)
# CMake has no preprocessor flags of its own: they go with each compiler's.
string(APPEND CMAKE_C_FLAGS " ${sy_cppflags} ${sy_cflags}")
string(APPEND CMAKE_CXX_FLAGS " ${sy_cppflags} ${sy_cxxflags}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${sy_ldflags}")
endforeach()
message(STATUS "Release flags from dpkg-buildflags: ${sy_cppflags} ${sy_cxxflags} ${sy_ldflags}")
