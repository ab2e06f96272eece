/*
 * Keeps a process-wide table of spdlog loggers, created on first request at a level derived from
 * the target's name. A record passes from its logger through the shared distributing sink to
 * standard output or the log file, where RecordFormatter turns it into one line. One mutex guards
 * both lookups and output changes, so threads may request loggers while the outputs are being
 * switched. init_logging prepares the folder and the file first and swaps the outputs last, so a
 * failure leaves the previous outputs in place.
 */
#include "common/log.h"

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <iterator>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/rotating_file_sink.h"
#include "common/time.h"

namespace signalyard::common {
namespace {

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    default:
      return "ERROR";  // err and critical
  }
}

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message\n", local time.
class RecordFormatter final : public spdlog::formatter {
 public:
  // The clock may be null. It is not owned and clones share the pointer, so it has to outlive the
  // formatter and its clones.
  explicit RecordFormatter(const Clock* clock) : clock_(clock) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // With a clock the stamp is the moment of formatting; without one it is the time spdlog stored
    // in the record.
    const auto when = clock_ != nullptr ? clock_->now_utc() : msg.time;
    const std::time_t secs = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&secs, &local);
    // std::tm counts years from 1900 and months from 0, so January 2026 arrives as 126 and 0 and
    // is written as 2026-01.
    fmt::format_to(std::back_inserter(dest), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n",
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min, local.tm_sec, level_name(msg.level), msg.logger_name, msg.payload);
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<RecordFormatter>(clock_);
  }

 private:
  const Clock* clock_;
};

std::shared_ptr<spdlog::sinks::sink> make_stdout_sink(const Clock* clock) {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(std::make_unique<RecordFormatter>(clock));
  return sink;
}

// Together with std::equal_to<>, the is_transparent marker lets find() take a string_view
// directly, so looking up an existing logger builds no temporary std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct LogState {
  std::mutex mutex;  // guards `loggers` and `file`
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>, StringHash, std::equal_to<>>
      loggers;
  // Every logger writes into this one sink, which forwards to the current outputs; switching
  // outputs therefore never touches the loggers themselves.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  // A second reference to the file sink beside the one in `outputs`; null before init_logging
  // succeeds and after shutdown_logging.
  std::shared_ptr<RotatingFileSink> file;
};

// The caller must hold state.mutex and have checked that the target is absent, since emplace would
// keep an older entry and the new logger would then be missing from the table. The one call
// without the lock is in state(), before the object is visible to other threads.
std::shared_ptr<spdlog::logger> make_logger(LogState& state, std::string_view target) {
  auto created = std::make_shared<spdlog::logger>(std::string(target), state.outputs);
  created->set_level(default_log_level(target));
  state.loggers.emplace(std::string(target), created);
  return created;
}

LogState& state() {
  // Never destroyed: records written from other objects' destructors at exit still work.
  static LogState* const instance = [] {
    auto* s = new LogState;
    s->outputs->set_sinks({make_stdout_sink(nullptr)});
    // make_logger gets the new object as an argument because calling logger() here would enter
    // state() again while its static is still being initialized.
    spdlog::set_default_logger(make_logger(*s, log_targets::kRoot));
    return s;
  }();
  return *instance;
}

// The "::" check keeps the match on whole path segments: for module "a::http", both "a::http" and
// "a::http::pool" match, while "a::http_extra" leaves the rest "_extra" and does not.
bool is_within(std::string_view target, std::string_view module) {
  if (!target.starts_with(module)) return false;
  const std::string_view rest = target.substr(module.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

// make_logger applies this once, when the logger is created; switching outputs later does not
// change the level.
spdlog::level::level_enum default_log_level(std::string_view target) {
  for (const std::string_view quiet : {log_targets::kCredentialStore, log_targets::kHttp,
                                       log_targets::kCookies, log_targets::kWindowing}) {
    if (is_within(target, quiet)) return spdlog::level::warn;
  }
  return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  LogState& s = state();
  // Held across both lookup and creation, so two threads asking for the same new target get the
  // same logger.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  return make_logger(s, target);
}

namespace {

// The log folder is the owner's alone (0700), whatever the umask, and so is the program's
// folder it lies in when this makes it (<state>/<identifier>); the parents above are ordinary.
Status create_log_folder(const std::filesystem::path& folder) {
  auto failed = [&folder](const std::string& why) {
    return failf("failed to create log folder {}: {}", folder.string(), why);
  };
  std::error_code ec;
  const auto program_folder = folder.parent_path();
  if (program_folder.has_parent_path()) {
    // For "/x/state/app/logs" this creates "/x/state" with ordinary permissions, leaving "app" and
    // "logs" to the mkdir calls that set 0700.
    std::filesystem::create_directories(program_folder.parent_path(), ec);
  }
  if (ec) return failed(ec.message());
  // A program folder that already exists is accepted and keeps its mode; just the log folder
  // itself is tightened below.
  if (!program_folder.empty() && ::mkdir(program_folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return failed(std::generic_category().message(errno));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return failed(std::generic_category().message(errno));
  }
  struct stat st {};
  // EEXIST from mkdir also covers a plain file of that name, so the type is checked here before
  // the folder is used.
  if (::stat(folder.c_str(), &st) != 0) return failed(std::generic_category().message(errno));
  if (!S_ISDIR(st.st_mode)) return failed("the path exists and is not a folder");
  // The mask 07777 includes the setuid, setgid and sticky bits, so a mode such as 02700 is reset
  // as well as 0755. A folder owned by another user is left as it is, without an error.
  if (st.st_uid == ::getuid() && (st.st_mode & 07777) != 0700 &&
      ::chmod(folder.c_str(), 0700) != 0) {
    return failed(std::generic_category().message(errno));
  }
  return {};
}

}  // namespace

Status init_logging(const std::filesystem::path& folder, const LogOptions& options) {
  if (auto created = create_log_folder(folder); !created) return created;
  // Opened before the lock is taken and before the outputs change. The sink keeps a reference to
  // the clock, so options.clock must live as long as the sink does.
  auto file = RotatingFileSink::open(folder / options.file_name, options.size_limit,
                                     options.clock != nullptr ? *options.clock : system_clock());
  if (!file) return fail(std::move(file).error());
  (*file)->set_formatter(std::make_unique<RecordFormatter>(options.clock));

  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  if (options.to_stdout) sinks.push_back(make_stdout_sink(options.clock));
  sinks.push_back(*file);

  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Once set_sinks returns no record is being written to the previous file, so the previous
  // sink (and its file) may close here.
  s.outputs->set_sinks(std::move(sinks));
  s.file = std::move(*file);
  return {};
}

void shutdown_logging() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Replacing the outputs first removes the file sink from them, so the reset below drops the
  // remaining reference and the file closes.
  s.outputs->set_sinks({make_stdout_sink(nullptr)});
  s.file.reset();
}

}  // namespace signalyard::common
