// The per-user folders of the application, following the XDG base-directory rules.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace signalyard::platform {

// $XDG_DATA_HOME/<identifier>, or $HOME/.local/share/<identifier> when XDG_DATA_HOME is unset,
// empty or relative. Fails when neither gives an absolute path (an unusable HOME).
common::Result<std::filesystem::path> app_data_dir();

// $XDG_STATE_HOME/<identifier>/logs, or $HOME/.local/state/<identifier>/logs.
common::Result<std::filesystem::path> app_log_dir();

// $XDG_CACHE_HOME/<identifier>, or $HOME/.cache/<identifier>.
common::Result<std::filesystem::path> app_cache_dir();

// Creates `dir` and its missing parents; `dir` itself is created with mode 0700 and an
// existing one we own is narrowed to 0700. Fails when `dir` exists but is not a folder.
common::Status create_private_dir(const std::filesystem::path& dir);

}  // namespace signalyard::platform
