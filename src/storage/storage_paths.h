// Where the databases live, the database key, and the active-workspace slot.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/poisonable_mutex.h"

namespace signalyard::storage {

inline constexpr const char* kBootstrapDatabaseFileName = "app-bootstrap-encrypted.db";

// The workspace that workspace operations open: the BRAIN user id as the platform gives it
// and that user's database file.
struct ActiveWorkspace {
  std::string brain_user_id;
  std::filesystem::path db_path;

  friend bool operator==(const ActiveWorkspace&, const ActiveWorkspace&) = default;
};

// The active-workspace slot, shared by every copy of StoragePaths. Its lock is held only to
// copy or replace the value, and by the activation while it opens a new workspace database.
class ActiveWorkspaceSlot {
 public:
  class Guard {
   public:
    const std::optional<ActiveWorkspace>& value() const { return slot_->value_; }
    // Replaces the workspace; the new one is not yet fully activated.
    void replace(ActiveWorkspace workspace) {
      slot_->value_ = std::move(workspace);
      slot_->activated_ = false;
    }
    // Whether the workspace in the slot went through a complete activation.
    bool activated() const { return slot_->activated_; }

   private:
    friend class ActiveWorkspaceSlot;
    Guard(ActiveWorkspaceSlot* slot, common::PoisonableMutex::Lock lock)
        : slot_(slot), lock_(std::move(lock)) {}
    ActiveWorkspaceSlot* slot_;
    common::PoisonableMutex::Lock lock_;
  };

  // Error "failed to lock active workspace" when a holder left the lock by an exception.
  common::Result<Guard> lock();
  // A copy of the current value.
  common::Result<std::optional<ActiveWorkspace>> get();
  // Marks the workspace of `brain_user_id` as fully activated, when it is still in the slot.
  common::Status mark_activated(const std::string& brain_user_id);

 private:
  common::PoisonableMutex mutex_;
  std::optional<ActiveWorkspace> value_;
  bool activated_ = false;
};

struct StoragePaths {
  std::filesystem::path app_data_dir;
  std::filesystem::path bootstrap_db_path;
  // The database key, shared read-only by every copy.
  std::shared_ptr<const std::string> db_key;
  std::shared_ptr<ActiveWorkspaceSlot> active_workspace;
};

// Paths below `app_data_dir`, the given key and an empty slot.
StoragePaths make_storage_paths(std::filesystem::path app_data_dir, std::string db_key);

// "workspace-{id}-encrypted.db": ASCII letters, digits and "-" of the id are kept, every other
// character (one per Unicode character) becomes "_"; an empty id gives "default".
std::string workspace_file_name(std::string_view brain_user_id);

}  // namespace signalyard::storage
