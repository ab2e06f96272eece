// Pinning the workspace of a long task: the task captures the workspace active when it passed
// its guard and writes only there, so that an account switch while it runs never moves its
// writes into another account's database.
//
//   auto pinned = pin_active_workspace(state.storage);
//   if (!pinned) return pinned.error().message();
//   if (pinned->brain_user_id != verified_user) return mismatch_text;
//   build_pool(pinned->storage, ...);  // every open_workspace_database(...) reaches that file
#pragma once

#include <string>

#include "common/error.h"
#include "storage/storage_paths.h"

namespace signalyard::app_service {

struct PinnedWorkspace {
  std::string brain_user_id;
  // A copy of the storage paths whose workspace slot is its own and never changes.
  storage::StoragePaths storage;
};

// Errors: "failed to lock active workspace", or the no-active-workspace text of
// open_workspace_database.
common::Result<PinnedWorkspace> pin_active_workspace(const storage::StoragePaths& storage);

}  // namespace signalyard::app_service
