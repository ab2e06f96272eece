// This disk's cost of making a write durable, the floor under every figure that commits: the
// median time of writing one 4 KiB block to a file in `dir` and syncing its data.
//
//   const double fsync = bench::fsync_ms(ws.dir);
//   std::printf("figure storage.fsync_ms %.4f\n", fsync);
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/bench_support.h"

namespace signalyard::bench {

// `append`: each block goes after the last, so every sync also commits the file's new size
// (a log that grows); otherwise the same block is rewritten in place (a log reused from its
// start).
inline double fsync_ms(const std::filesystem::path& dir, bool append = false, int runs = 21) {
  const auto file = dir / "fsync-probe";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("cannot create " + file.string());
  const std::string block(4096, 'x');
  off_t offset = 0;
  const double ms = median_ms(runs, [&] {
    if (::pwrite(fd, block.data(), block.size(), offset) != static_cast<ssize_t>(block.size()) ||
        ::fdatasync(fd) != 0) {
      die("write or fdatasync failed");
    }
    if (append) offset += static_cast<off_t>(block.size());
  });
  ::close(fd);
  ::unlink(file.c_str());
  return ms;
}

}  // namespace signalyard::bench
