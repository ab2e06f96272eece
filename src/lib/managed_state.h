// Access to the application state that the setup hook handed to the shell.
#pragma once

#include "shell/app_handle.h"
#include "storage/storage_paths.h"

namespace signalyard::lib {

// The storage paths of the managed application state; null before the setup hook ran.
const storage::StoragePaths* managed_storage_paths(shell::AppHandle& app);

}  // namespace signalyard::lib
