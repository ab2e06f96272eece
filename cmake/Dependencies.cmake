find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)

# SQLCipher is linked directly, never libsqlite3: the web view loads plain SQLite into the
# same process and must not win symbol lookup.
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)  # reports the SQLite version; the library checks cipher_version
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBSODIUM REQUIRED IMPORTED_TARGET libsodium)
# Full Unicode case mapping (the seed filter compares upper-cased settings).
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
if(SIGNALYARD_BUILD_GUI)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  # GTK's flags carry gmodule's -Wl,--export-dynamic, which exports every symbol of the program
  # (about 50,000), so that WebKit's libraries bind to the program's copies of whatever they
  # share with it. No module looks up our symbols: the program keeps them to itself.
  foreach(target PkgConfig::GTK3 PkgConfig::WEBKIT)
    get_target_property(options ${target} INTERFACE_LINK_OPTIONS)
    if(options)
      list(REMOVE_ITEM options "-Wl,--export-dynamic")
      set_target_properties(${target} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
    endif()
  endforeach()
endif()
if(SIGNALYARD_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(SIGNALYARD_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
