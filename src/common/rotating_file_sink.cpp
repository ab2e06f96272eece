#include "common/rotating_file_sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/common.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace signalyard::common {
namespace {

// Renames `from` to `to` unless `to` exists. Returns 0 or an errno value (EEXIST when `to`
// is taken).
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // The file system cannot refuse to replace: check first (only this sink renames here).
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Moves `file` to the first free name of "<file>.bak", "<file>.bak.1", "<file>.bak.2", ...
Status move_to_backup(const std::filesystem::path& file) {
  const std::string base = file.string() + ".bak";
  for (int n = 0; n < 100000; ++n) {
    const std::filesystem::path candidate = n == 0 ? base : fmt::format("{}.{}", base, n);
    const int err = move_no_replace(file, candidate);
    if (err == 0 || err == ENOENT) return {};  // ENOENT: someone else moved it already
    if (err != EEXIST) {
      return failf("failed to move log file {} to {}: {}", file.string(), candidate.string(),
                   errno_text(err));
    }
  }
  return failf("failed to move log file {}: no free backup name", file.string());
}

std::tm to_local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  return local;
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::uint64_t size_limit,
                                   const Clock& clock)
    : path_(std::move(path)), size_limit_(size_limit), clock_(clock) {}

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::open(std::filesystem::path path,
                                                                 std::uint64_t size_limit,
                                                                 const Clock& clock) {
  std::shared_ptr<RotatingFileSink> sink(new RotatingFileSink(std::move(path), size_limit, clock));
  if (auto opened = sink->open_file(); !opened) return fail(std::move(opened).error());
  return sink;
}

RotatingFileSink::~RotatingFileSink() { close_file(); }

std::string RotatingFileSink::rotated_file_name(std::string_view file_name, const std::tm& local) {
  constexpr std::string_view kSuffix = ".log";
  std::string_view stem = file_name;
  if (stem.size() >= kSuffix.size() && stem.substr(stem.size() - kSuffix.size()) == kSuffix) {
    stem.remove_suffix(kSuffix.size());
  }
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  return fmt::format("{}_{}.log", stem, stamp);
}

Status RotatingFileSink::write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  return write_locked(bytes);
}

std::uint64_t RotatingFileSink::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (auto written = write_locked(std::string_view(line.data(), line.size())); !written) {
    throw spdlog::spdlog_ex(written.error().full_text());  // the logger's error handler reports it
  }
}

Status RotatingFileSink::open_file() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return failf("failed to open log file {}: {}", path_.string(), errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return failf("failed to read the size of log file {}: {}", path_.string(), errno_text(err));
  }
  // The owner's alone, whatever the umask, also for a file an earlier version left wider.
  if ((st.st_mode & 07777) != 0600 && st.st_uid == ::getuid()) (void)::fchmod(fd, 0600);
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

void RotatingFileSink::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

Status RotatingFileSink::rotate() {
  close_file();
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // removed behind our back: just start a new file
    return failf("failed to rotate log file {}: {}", path_.string(), errno_text(errno));
  }
  const std::filesystem::path target =
      path_.parent_path() /
      rotated_file_name(path_.filename().string(), to_local(clock_.now_utc()));
  // A file rotated earlier within the same second already holds the name: move it to a
  // backup name first, so that nothing is overwritten.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int err = move_no_replace(path_, target);
    if (err == 0 || err == ENOENT) return {};
    if (err != EEXIST) {
      return failf("failed to move log file {} to {}: {}", path_.string(), target.string(),
                   errno_text(err));
    }
    if (auto moved = move_to_backup(target); !moved) return moved;
  }
  return failf("failed to move log file {} to {}: the name stays taken", path_.string(),
               target.string());
}

Status RotatingFileSink::write_locked(std::string_view bytes) {
  if (fd_ < 0) {  // an earlier reopen failed: try again
    if (auto opened = open_file(); !opened) return opened;
  }
  Status rotated;
  if (size_ > 0 && size_ + bytes.size() > size_limit_) {
    rotated = rotate();
    if (auto opened = open_file(); !opened) return opened;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("failed to write log file {}: {}", path_.string(), errno_text(errno));
    }
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return rotated;
}

}  // namespace signalyard::common
