// The process logger: one spdlog logger per module path (the record's target), writing to
// standard output and, once init_logging has run, to a size-limited log file.
//
//   static const auto log = common::logger("signalyard_lib::wqb::client::alpha");
//   log->info("[sim] simulation {} finished", id);
//
// One line per record: "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" in local time.
// Never pass a password, a cookie, a key, a webhook secret or command arguments to a logger.
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace signalyard::common {

class Clock;

namespace log_targets {

// Parent of every target of the program's own code; also the default logger's target.
inline constexpr std::string_view kRoot = "signalyard_lib";

// The layers below log at Warn and above only (their targets and every sub-target):
// the credential store, the HTTP client, the HTTP client's cookie store, and the windowing
// layer (the shell's windows and the GLib/GTK/WebKit messages forwarded into it).
inline constexpr std::string_view kCredentialStore = "signalyard_lib::platform::credential_store";
inline constexpr std::string_view kHttp = "signalyard_lib::common::http_client";
inline constexpr std::string_view kCookies = "signalyard_lib::common::cookies";
inline constexpr std::string_view kWindowing = "signalyard_lib::shell::window";

}  // namespace log_targets

// The log file's name inside the log folder: the product name followed by ".log".
inline constexpr std::string_view kLogFileName = "VelmoraAlpha辅助工具.log";

// A log file is rotated before a write that would take it past this many bytes.
inline constexpr std::uint64_t kLogFileSizeLimit = 5'000'000;

// The level a target logs at: Warn for the layers listed in log_targets (the target itself
// or any "::" sub-target of it), Info for everything else.
spdlog::level::level_enum default_log_level(std::string_view target);

// The shared logger for `target`, created on first use with default_log_level(target).
// Cheap after the first call for a target; safe from any thread; works before init_logging
// (records then go to standard output only).
std::shared_ptr<spdlog::logger> logger(std::string_view target);

struct LogOptions {
  std::string file_name = std::string(kLogFileName);
  std::uint64_t size_limit = kLogFileSizeLimit;
  // Time source for record time stamps and rotated file names; null means the records' own
  // time and the system clock.
  const Clock* clock = nullptr;
  bool to_stdout = true;
};

// Creates `folder` (with its parents) and opens the log file in it; from then on every
// logger writes to standard output and that file. Calling it again switches to the new
// file. On failure nothing changes: records keep going where they went before.
Status init_logging(const std::filesystem::path& folder, const LogOptions& options = {});

// Closes the log file; later records go to standard output only.
void shutdown_logging();

}  // namespace signalyard::common
