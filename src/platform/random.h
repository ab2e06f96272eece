// Random bytes from the operating system's generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace signalyard::platform {

// Fills `out` from getrandom(2); fails only when the kernel refuses.
common::Status fill_random_bytes(std::span<std::uint8_t> out);

common::Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);

}  // namespace signalyard::platform
