// What a page command is: a name, a mode, and a handler that reads its arguments from the
// argument object by key and returns a JSON value or a rejection (an error text with its kind).
//
//   Output stop_run(CommandCall& call) {
//     auto run_id = call.arg<std::string>("runId");
//     if (!run_id) return tl::unexpected(run_id.error());  // the invalid-args rejection
//     return run_stop_run(call.state(), *run_id);          // the body over explicit state
//   }
//
//   std::vector<Command> stage_run_commands() {             // the file's entries
//     return {{"brain_stop_step1_run", Mode::Task, stop_run}, ...};
//   }
//
// Handlers read every argument before doing anything else, so that a bad argument rejects
// the call without effect. The dispatcher (src/lib) runs the handler and catches whatever it
// throws. docs/ARCHITECTURE.md says how a new command is added.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "app_state/app_state.h"
#include "common/error.h"
#include "notifications/notification_sink.h"
#include "shell/app_handle.h"
#include "storage/busy_retry.h"

namespace signalyard::commands {

// Results keep the key order their records define.
using Value = nlohmann::ordered_json;
// A command's answer: the JSON result, or what rejects the page's call (an error text and its
// kind; the submission commands alone reject with an error object). A failed common::Result
// converts as it is: `return tl::unexpected(result.error());` keeps its kind.
using Output = tl::expected<Value, shell::Rejection>;
// What a failed argument read gives: the invalid-args text, of kind kInvalidInput.
using ArgError = shell::Rejection;

enum class Mode {
  Sync,  // runs on the calling (main) thread and replies before the dispatcher returns
  Task,  // runs on a task thread of its own
};

// "invalid args `{key}` for command `{command}`: {reason}", of kind kInvalidInput.
inline shell::Rejection invalid_args_text(std::string_view key, std::string_view command,
                                          std::string_view reason) {
  return {common::ErrorKind::kInvalidInput,
          fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason)};
}

// The rejection of a call that failed with `error`: the page sees the outermost message and
// the error's kind (the caller logs the whole chain when it matters); a database that stayed
// locked past the wait (kind kBusy) answers storage::kDatabaseBusyText instead of the engine's
// English text.
inline tl::unexpected<shell::Rejection> error_text(const common::Error& error) {
  if (error.is(common::ErrorKind::kBusy)) {
    return tl::unexpected(
        shell::Rejection(common::ErrorKind::kBusy, std::string(storage::kDatabaseBusyText)));
  }
  return tl::unexpected(shell::Rejection(error));
}

// The key under which a page's channel object arrives ({"__syChannel": id}).
inline constexpr std::string_view kChannelKey = "__syChannel";

class CommandCall {
 public:
  using ChannelOpener = std::function<std::shared_ptr<shell::Channel>(std::uint64_t id)>;
  using TaskFn = std::function<void(std::stop_token)>;
  // Starts a background task that outlives the call (the dispatcher's task runtime).
  using Spawner = std::function<bool(std::string name, TaskFn fn)>;

  // REQUIRES: `state` is not null.
  CommandCall(std::string name, nlohmann::json args, shell::AppHandle& app,
              std::shared_ptr<app_state::AppState> state, std::stop_token stop = {},
              ChannelOpener open_channel = {}, Spawner spawner = {})
      : name_(std::move(name)),
        args_(std::move(args)),
        app_(app),
        state_(std::move(state)),
        stop_(std::move(stop)),
        open_channel_(std::move(open_channel)),
        spawner_(std::move(spawner)) {}

  const std::string& name() const { return name_; }
  const nlohmann::json& args() const { return args_; }
  shell::AppHandle& app() const { return app_; }
  // The one application state.
  app_state::AppState& state() const { return *state_; }
  // Where services announce notifications: the sink the application manages, else one that
  // records nothing.
  notifications::NotificationSink& notifications() const {
    if (!notifications_) notifications_ = app_.state<notifications::NotificationSink>();
    if (notifications_) return *notifications_;
    static notifications::NotificationSink none;
    return none;
  }
  // Requested when the program exits; long work checks it (common::sleep_for).
  std::stop_token stop_token() const { return stop_; }
  // Starts `fn` as a background task with a stop token of its own (requested at exit). False
  // when it cannot start (no runtime, or the program is exiting).
  bool spawn(std::string name, TaskFn fn) const {
    return spawner_ && spawner_(std::move(name), std::move(fn));
  }
  const Spawner& spawner() const { return spawner_; }

  // Reads the argument `key` as T (any type nlohmann-json converts to, including records with
  // a from_json). A missing key or a value of the wrong shape gives the invalid-args rejection.
  template <class T>
  tl::expected<T, ArgError> arg(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return tl::unexpected(missing(key));
    try {
      return value->get<T>();
    } catch (const nlohmann::json::exception& e) {
      return tl::unexpected(invalid_args_text(key, name_, reader_message(e.what())));
    }
  }

  // Reads the argument `key` with a reader of its own (for records read by the strict JSON
  // reading rules): `reader(const nlohmann::json&) -> common::Result<T>`; the reader's error
  // message becomes the reason of the invalid-args text.
  template <class T, class Reader>
  tl::expected<T, ArgError> arg(std::string_view key, Reader&& reader) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return tl::unexpected(missing(key));
    common::Result<T> read = std::forward<Reader>(reader)(*value);
    if (!read) return tl::unexpected(invalid_args_text(key, name_, read.error().message()));
    return std::move(*read);
  }

  // Reads the argument `key` as a channel the page created for this call.
  tl::expected<std::shared_ptr<shell::Channel>, ArgError> channel(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return tl::unexpected(missing(key));
    const auto id = value->is_object() ? value->find(kChannelKey) : value->end();
    if (!value->is_object() || id == value->end() || !id->is_number_integer() ||
        id->get<std::int64_t>() < 0) {
      return tl::unexpected(invalid_args_text(key, name_, "expected a channel"));
    }
    std::shared_ptr<shell::Channel> channel;
    if (open_channel_) channel = open_channel_(id->get<std::uint64_t>());
    if (!channel) return tl::unexpected(invalid_args_text(key, name_, "unknown channel"));
    return channel;
  }

 private:
  const nlohmann::json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  ArgError missing(std::string_view key) const {
    return invalid_args_text(key, name_,
                             fmt::format("command {} missing required key {}", name_, key));
  }
  // nlohmann's messages start with "[json.exception.type_error.302] ": keep the reason only.
  static std::string reader_message(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
      const auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
  }

  std::string name_;
  nlohmann::json args_;
  shell::AppHandle& app_;
  std::shared_ptr<app_state::AppState> state_;
  mutable std::shared_ptr<notifications::NotificationSink> notifications_;
  std::stop_token stop_;
  ChannelOpener open_channel_;
  Spawner spawner_;
};

using Handler = std::function<Output(CommandCall&)>;

// One entry of a commands file: the page's command name, its mode and its handler.
struct Command {
  std::string name;
  Mode mode = Mode::Task;
  Handler handler;
};

}  // namespace signalyard::commands
