// The log file sink: appends records to one file and, before a write that would take the
// file past its size limit, moves the file aside under a time-stamped name and starts a new
// one. Rotated files are never deleted or overwritten.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/error.h"
#include "common/log.h"
#include "common/time.h"

namespace signalyard::common {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (or creates) `path` for appending; its existing size counts towards the limit.
  // The folder must exist. `clock` must outlive the sink.
  static Result<std::shared_ptr<RotatingFileSink>> open(
      std::filesystem::path path, std::uint64_t size_limit = kLogFileSizeLimit,
      const Clock& clock = system_clock());

  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  // Appends `bytes` as one unit, rotating first when the file is not empty and the bytes
  // would take it past the limit. A failed rotation still writes the bytes (to the old file)
  // and then reports the failure.
  Status write(std::string_view bytes);

  // Bytes in the current file as far as this sink knows.
  std::uint64_t size();

  const std::filesystem::path& path() const { return path_; }

  // The name a file rotated at local time `local` gets: "<name without
  // .log>_YYYY-MM-DD_HH-MM-SS.log".
  static std::string rotated_file_name(std::string_view file_name, const std::tm& local);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}  // every write goes straight to the file

 private:
  RotatingFileSink(std::filesystem::path path, std::uint64_t size_limit, const Clock& clock);

  Status open_file();
  void close_file();
  Status rotate();
  Status write_locked(std::string_view bytes);

  std::filesystem::path path_;
  std::uint64_t size_limit_;
  const Clock& clock_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace signalyard::common
