/*
 * Switches the application to a user's workspace database and records that user as ready as the
 * last step. The slot in the storage paths is replaced early, because the migration and recovery
 * steps find the database through it. Its activated mark is set only after they succeed, so a
 * failed attempt is not mistaken for a finished one.
 */
#include "app_state/workspace_activation.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app_service/stage_runner/run_control.h"
#include "app_service/stage_runner/run_registry.h"
#include "app_service/stage_runner/run_store.h"
#include "storage/busy_retry.h"
#include "storage/connection_pool.h"
#include "storage/database.h"
#include "storage/workspace_schema.h"

namespace signalyard::app_state {
using common::Status;
namespace stage_runner = app_service::stage_runner;

Status activate_brain_workspace(notifications::NotificationSink& notifications, AppState& state,
                                std::string_view brain_user_id) {
  const storage::StoragePaths& paths = state.storage;
  const std::string user_id(brain_user_id);

  bool already_active = false;
  {
    auto slot = paths.active_workspace->lock();
    if (!slot) return tl::unexpected(slot.error());
    // The same user without the activated mark means an earlier attempt stopped half-way, so
    // everything below runs again.
    already_active = slot->value() && slot->value()->brain_user_id == user_id && slot->activated();
    if (!already_active) {
      const auto db_path = paths.app_data_dir / storage::workspace_file_name(user_id);
      auto db = storage::open_encrypted_database(*paths.db_key, db_path);
      if (!db) return tl::unexpected(db.error());
      if (auto st = storage::apply_workspace_schema(*db); !st) return st;
      db->close();
      // Reached only once the file has opened and taken the schema; an earlier failure leaves the
      // previous workspace in the slot.
      slot->replace({user_id, db_path});
    }
  }

  if (!already_active) {
    // No connection kept for the previous workspace outlives the switch.
    storage::empty_connection_pool();
    if (auto st = storage::migrate_workspace_database(paths); !st) return st;

    auto runs = stage_runner::list_all_step_runs(paths);
    if (!runs) return tl::unexpected(runs.error());
    // Collected before the stop, whose result is matched by id only, while the notifications need
    // each run's step, dataset and neutralization.
    std::vector<stage_runner::StepRun> live;
    for (auto& run : *runs) {
      if (stage_runner::is_active_run_status(run.status)) live.push_back(std::move(run));
    }

    auto recovery = storage::open_workspace_database(paths);
    if (!recovery) return tl::unexpected(recovery.error());
    // Another process (a backup, the sqlcipher shell, a second instance) may hold the write
    // lock past the busy time-out: the login waits for it as a command does, a bounded time.
    auto stopped = stage_runner::stop_runs_without_loop(
        *recovery, *state.run_registry, kRecoveredRunStage, storage::BusyRetry::for_command());
    if (!stopped) return tl::unexpected(stopped.error());
    if (!stopped->empty()) {
      recovery->close();
      for (const auto& run : live) {
        // With runs A and B live but only B stopped, only B is announced; A was left alone, for
        // instance because its loop runs in this process.
        if (std::find(stopped->begin(), stopped->end(), run.id) == stopped->end()) continue;
        notifications.task_failed({.stage = run.step_name,
                                   .run_id = run.id,
                                   .dataset_id = run.dataset_id,
                                   .neutralization = run.neutralization,
                                   .reason = kRecoveredRunReason});
      }
    }
    if (auto st = paths.active_workspace->mark_activated(user_id); !st) return st;
  }

  // Every error above returns before this line, so a failed activation never records its user as
  // ready.
  state.workspace_user_id->set(user_id);
  return {};
}

}  // namespace signalyard::app_state
