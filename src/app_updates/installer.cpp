/*
 * Runs the outside programs of an update's last step: an install command such as the pkexec one
 * built here, and dpkg-deb to read the version a package declares. Both go through run_program and
 * keep two failures apart: a program that could not be run passes its own error on, and a non-zero
 * exit status becomes a message ending in the program's last error line.
 */
#include "app_updates/installer.h"

#include <fmt/format.h>

#include "app_updates/process.h"
#include "common/unicode.h"

namespace signalyard::app_updates {
namespace {

class SystemInstaller final : public PackageInstaller {
 public:
  common::Status run(const std::vector<std::string>& argv) override {
    auto output = run_program(argv);
    if (!output) return tl::unexpected(std::move(output.error()));
    if (output->status != 0) {
      return common::failf("installer exited with status {}: {}", output->status,
                           output->last_error_line);
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<PackageInstaller> make_system_installer() {
  return std::make_shared<SystemInstaller>();
}

std::vector<std::string> install_command(const std::filesystem::path& package) {
  return {"pkexec", "apt-get", "install", "-y", std::filesystem::absolute(package).string()};
}

common::Result<std::string> read_package_version(const std::filesystem::path& package) {
  auto output = run_program({"dpkg-deb", "--field", package.string(), "Version"});
  if (!output) return tl::unexpected(std::move(output.error()));
  if (output->status != 0) {
    return common::failf("the update package is not a readable Debian package: {}",
                         output->last_error_line);
  }
  // dpkg-deb ends the field with a newline; trimming removes it, and a blank field then counts as
  // no version.
  const std::string_view version = common::trim_white_space(output->standard_output);
  if (version.empty()) return common::fail("the update package has no version");
  // The view points into `output`, so the text is copied before that goes out of scope.
  return std::string(version);
}

}  // namespace signalyard::app_updates
