/*
 * Fills memory from the kernel's generator, looping until the whole span is covered; failures come
 * back as error values.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace signalyard::platform {

common::Status fill_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // May deliver fewer bytes than asked, so `done` advances by `n` and the rest is requested
    // again.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail("failed to read random bytes: " + std::generic_category().message(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

common::Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (auto st = fill_random_bytes(out); !st) return tl::unexpected(st.error());
  return out;
}

}  // namespace signalyard::platform
