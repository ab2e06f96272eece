// An installer for tests: records each command it is given and a copy of the package file
// the command names, and answers as told instead of running anything.
#pragma once

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app_updates/installer.h"

namespace signalyard::fakes {

class RecordingInstaller final : public app_updates::PackageInstaller {
 public:
  struct Call {
    std::vector<std::string> argv;
    std::string package_bytes;  // the file named last, read during the call
  };

  common::Status run(const std::vector<std::string>& argv) override {
    Call call{argv, {}};
    if (!argv.empty()) {
      std::ifstream in(argv.back(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      call.package_bytes = bytes.str();
    }
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (!failure_.empty()) return common::fail(failure_);
    return {};
  }

  // Every later call fails with this message.
  void fail_with(std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::string failure_;
};

}  // namespace signalyard::fakes
