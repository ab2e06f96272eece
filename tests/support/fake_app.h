// An application handle without a display: records window requests, events and the exit.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/event_sink.h"
#include "shell/app_handle.h"
#include "support/recording_event_sink.h"

namespace signalyard::testing {

// Keeps a set of open window labels and logs what callers ask for, so a test can check the
// requests afterwards. Window calls go through record(), which looks the label up before logging
// it; dialogs and exit codes are appended directly, and events go to the public sink. One mutex
// guards the set, the logs and the dialog answer.
class FakeApp final : public shell::AppHandle {
 public:
  FakeApp() : windows_{"main", "splashscreen"} {}

  common::Status show_window(std::string_view label) override { return record("show", label); }
  common::Status focus_window(std::string_view label) override { return record("focus", label); }
  common::Status close_window(std::string_view label) override {
    // record() locks and releases mutex_ itself, so the lock for the erase comes after it: one
    // thread can't lock a std::mutex twice.
    auto s = record("close", label);
    if (s) {
      std::lock_guard lock(mutex_);
      windows_.erase(std::string(label));
    }
    return s;
  }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return windows_.count(std::string(label)) > 0;
  }
  bool ask(const shell::MessageDialog& dialog) override {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(dialog);
    return answer_;
  }
  // Returns to the caller, unlike a real process exit, so the code after the call still runs.
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }
  void emit(std::string_view event, const common::EventPayload& payload) override {
    events.emit(event, payload);
  }

  void set_answer(bool confirm) {
    std::lock_guard lock(mutex_);
    answer_ = confirm;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<shell::MessageDialog> dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }

  testing::RecordingEventSink events;

 private:
  common::Status record(const char* what, std::string_view label) {
    std::lock_guard lock(mutex_);
    if (windows_.count(std::string(label)) == 0) {
      return common::failf("window {} not found", label);
    }
    // Reached for open windows only: after "close main", showing "main" fails and adds no entry.
    requests_.push_back(std::string(what) + " " + std::string(label));
    return {};
  }

  mutable std::mutex mutex_;
  std::set<std::string> windows_;
  std::vector<std::string> requests_;
  std::vector<shell::MessageDialog> dialogs_;
  std::vector<int> exits_;
  bool answer_ = false;
};

}  // namespace signalyard::testing
