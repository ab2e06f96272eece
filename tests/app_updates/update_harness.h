// The program's command surface as the page drives it, for the update commands: the real
// dispatcher and task runtime over a fake application, an AppState pointed at the fake update
// service, and an updater that trusts the test CA, writes into a temporary folder and records
// its installer calls. Replies are awaited; channel messages are recorded.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_state/app_state.h"
#include "common/json/writer.h"
#include "common/task_runtime.h"
#include "fakes/fake_update_installer.h"
#include "fakes/fake_update_service.h"
#include "fakes/update_fixtures.h"
#include "lib/dispatcher.h"
#include "lib/update_restart.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace signalyard::testing {

class RecordingChannel final : public shell::Channel {
 public:
  void send(const nlohmann::ordered_json& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  }
  std::vector<nlohmann::ordered_json> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::ordered_json> messages_;
};

struct UpdateHarness {
  TempDir dir;
  FakeApp app;
  common::TaskRuntime runtime;
  fakes::FakeUpdateService service;
  std::shared_ptr<fakes::RecordingInstaller> installer =
      std::make_shared<fakes::RecordingInstaller>();
  std::shared_ptr<app_state::AppState> state = std::make_shared<app_state::AppState>();
  lib::Dispatcher dispatcher{app, runtime, state};
  std::shared_ptr<lib::UpdateRestart> restart =
      std::make_shared<lib::UpdateRestart>(app, runtime, std::chrono::milliseconds(100));

  UpdateHarness() {
    lib::register_commands(dispatcher);
    state->storage = storage::make_storage_paths(dir.path() / "data", "test-key");
    state->app_api_base_url = service.base_url();
    state->update_service = {service.public_key_base64(), "60", "tok-123", "-42"};
    state->updater.signing_public_key = fakes::update_fixtures::base64_of("trusted.pub");
    state->updater.running_version = "1.0.9";
    state->updater.installed_program = "/opt/signalyard/bin/signalyard";
    state->updater.download_root = dir.path() / "updates";
    state->updater.extra_ca_file = fakes::update_fixtures::path("ca.pem");
    state->updater.installer = installer;
    app.manage(state);
    app.manage<app_updates::ProgramRestart>(restart);
  }
  ~UpdateHarness() { runtime.shutdown(std::chrono::seconds(5)); }

  // The command's JSON text, or "error: " and its text.
  std::string invoke(const std::string& name, nlohmann::json args,
                     std::shared_ptr<shell::Channel> channel = nullptr) {
    auto promise = std::make_shared<std::promise<commands::Output>>();
    auto future = promise->get_future();
    shell::Invocation invocation;
    invocation.name = name;
    invocation.args = std::move(args);
    invocation.reply = [promise](commands::Output out) { promise->set_value(std::move(out)); };
    invocation.open_channel = [channel](std::uint64_t) { return channel; };
    if (!dispatcher.invoke(std::move(invocation))) return "error: unknown command";
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return "error: no reply";
    }
    const commands::Output out = future.get();
    if (!out) return "error: " + out.error();
    return common::json::dump(*out);
  }

  // What is left in the download folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(state->updater.download_root, ec)) {
      out.push_back(entry.path().string());
    }
    return out;
  }
};

}  // namespace signalyard::testing
