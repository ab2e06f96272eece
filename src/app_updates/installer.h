// Installing a downloaded Debian package, and reading a package's own version.
//
// The installer is an interface so that tests can record the command instead of running it:
//
//   auto installer = make_system_installer();
//   auto done = installer->run(install_command(package));  // pkexec apt-get install -y <path>
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace signalyard::app_updates {

class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // Runs the install command and waits for it without a time limit (the authorisation
  // prompt waits for the user). Errors: "installer exited with status {n}: {last line of its
  // standard error}", or the reason it could not start.
  virtual common::Status run(const std::vector<std::string>& argv) = 0;
};

// The installer that runs the command (posix_spawn, no shell).
std::shared_ptr<PackageInstaller> make_system_installer();

// pkexec apt-get install -y <package> (an absolute path, so apt reads the file).
std::vector<std::string> install_command(const std::filesystem::path& package);

// The `Version` field of a Debian package (dpkg-deb --field). Errors name the reason.
common::Result<std::string> read_package_version(const std::filesystem::path& package);

}  // namespace signalyard::app_updates
