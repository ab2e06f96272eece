// The files the build makes for the update tests (tests/fakes/make_update_fixtures.sh): the
// test CA and server certificate, the trusted and another minisign key pair, the update offered
// (the project's own package of version 1.0.10, its signatures and the platform entry
// scripts/sign-update.sh printed for it), and a small signed package of version 1.0.9. Texts
// are read as the updater gets them (Base64 of the file text).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/base64.h"

namespace signalyard::fakes::update_fixtures {

inline std::filesystem::path path(const std::string& name) {
  return std::filesystem::path(SY_UPDATE_FIXTURES_DIR) / name;
}

inline std::string bytes(const std::string& name) {
  std::ifstream in(path(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing update fixture " + name);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Why the update package is missing, or "" when the build was given one
// (SIGNALYARD_TEST_UPDATE_PACKAGE).
inline std::string missing_update_package() {
  if (std::filesystem::exists(path("signalyard_1.0.10.deb"))) return "";
  return "no update package: configure the test build with "
         "-DSIGNALYARD_TEST_UPDATE_PACKAGE=<the package of `scripts/package.sh --version 1.0.10`> "
         "(scripts/test.sh does)";
}

// Base64 of a minisign key or signature file, as the updater is given it.
inline std::string base64_of(const std::string& name) { return common::base64_encode(bytes(name)); }

}  // namespace signalyard::fakes::update_fixtures
