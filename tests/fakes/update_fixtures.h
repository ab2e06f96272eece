// The files the build makes for the update tests (tests/fakes/make_update_fixtures.sh): the
// test CA and server certificate, the trusted and another minisign key pair, Debian packages
// of versions 1.0.10 and 1.0.9 and their signatures. Texts are read as the updater gets them
// (Base64 of the file text).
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

// Base64 of a minisign key or signature file, as the updater is given it.
inline std::string base64_of(const std::string& name) { return common::base64_encode(bytes(name)); }

}  // namespace signalyard::fakes::update_fixtures
