/*
 * Builds the set of paths the storage layer works with, guards the shared active-workspace slot,
 * and turns a user id into a database file name. Reads and activation marks of the slot go through
 * lock(), whose failure is handed on to the caller.
 */
#include "storage/storage_paths.h"

#include <cstdint>

namespace signalyard::storage {

common::Result<ActiveWorkspaceSlot::Guard> ActiveWorkspaceSlot::lock() {
  auto lock = mutex_.lock();
  if (!lock) return common::fail("failed to lock active workspace");
  return Guard(this, std::move(*lock));
}

common::Result<std::optional<ActiveWorkspace>> ActiveWorkspaceSlot::get() {
  auto guard = lock();
  if (!guard) return tl::unexpected(guard.error());
  return guard->value();
}

common::Status ActiveWorkspaceSlot::mark_activated(const std::string& brain_user_id) {
  auto guard = lock();
  if (!guard) return tl::unexpected(guard.error());
  // When another user's workspace has taken the slot meanwhile, the flag stays as it is and the
  // call still succeeds.
  if (value_ && value_->brain_user_id == brain_user_id) activated_ = true;
  return {};
}

StoragePaths make_storage_paths(std::filesystem::path app_data_dir, std::string db_key) {
  StoragePaths paths;
  // Joined before app_data_dir is moved from on the next line.
  paths.bootstrap_db_path = app_data_dir / kBootstrapDatabaseFileName;
  paths.app_data_dir = std::move(app_data_dir);
  paths.db_key = std::make_shared<const std::string>(std::move(db_key));
  paths.active_workspace = std::make_shared<ActiveWorkspaceSlot>();
  return paths;
}

std::string workspace_file_name(std::string_view brain_user_id) {
  std::string form;
  if (brain_user_id.empty()) {
    form = "default";
  } else {
    std::size_t i = 0;
    while (i < brain_user_id.size()) {
      const auto c = static_cast<std::uint8_t>(brain_user_id[i]);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
        form += static_cast<char>(c);
        ++i;
        continue;
      }
      // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
      form += '_';
      ++i;
      // Only a lead byte swallows continuation bytes: "é1" (C3 A9 31) gives "_1", while a stray
      // 0x80 gets a "_" of its own.
      if (c >= 0xC0) {
        while (i < brain_user_id.size() &&
               (static_cast<std::uint8_t>(brain_user_id[i]) & 0xC0) == 0x80) {
          ++i;
        }
      }
    }
  }
  return "workspace-" + form + "-encrypted.db";
}

}  // namespace signalyard::storage
