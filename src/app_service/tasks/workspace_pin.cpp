/*
 * Copies the storage paths and gives the copy a private slot holding the workspace active at the
 * call.
 */
#include "app_service/tasks/workspace_pin.h"

#include <memory>

#include "storage/database.h"

namespace signalyard::app_service {

common::Result<PinnedWorkspace> pin_active_workspace(const storage::StoragePaths& storage) {
  auto current = storage.active_workspace->get();
  if (!current) return tl::unexpected(current.error());
  if (!*current) return common::fail(storage::kNoActiveWorkspaceMessage);

  PinnedWorkspace pinned{(*current)->brain_user_id, storage};
  // The copied pointer still refers to the application's slot, so it is swapped before anything is
  // written through it.
  pinned.storage.active_workspace = std::make_shared<storage::ActiveWorkspaceSlot>();
  {
    auto slot = pinned.storage.active_workspace->lock();
    if (!slot) return tl::unexpected(slot.error());
    slot->replace(**current);
  }
  return pinned;
}

}  // namespace signalyard::app_service
