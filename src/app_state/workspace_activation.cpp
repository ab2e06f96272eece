#include "app_state/workspace_activation.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app_service/stage_runner/run_registry.h"
#include "app_service/stage_runner/run_store.h"
#include "common/time.h"
#include "storage/connection_pool.h"
#include "storage/database.h"
#include "storage/workspace_schema.h"

namespace signalyard::app_state {
using common::Status;
namespace stage_runner = app_service::stage_runner;

namespace {

// Stops every live run whose loop is not running in this process, and the run's open
// expressions, in one immediate transaction; returns the ids of the runs it stopped, in the
// order read. A run driven by a loop of this process (started before the user switched to
// another account and back) was not interrupted: its loop goes on writing into this workspace.
common::Result<std::vector<std::string>> stop_live_runs(storage::Connection& db,
                                                        const stage_runner::RunRegistry& registry) {
  auto tx = storage::Transaction::begin(db, storage::TransactionKind::kImmediate);
  if (!tx) return tl::unexpected(tx.error());

  std::vector<std::string> ids;
  {
    auto select =
        db.prepare("SELECT id FROM step_runs WHERE status IN ('queued', 'running', 'stopping')");
    if (!select) return tl::unexpected(select.error());
    auto live = select->column_texts(0);
    if (!live) return tl::unexpected(live.error());
    for (auto& id : *live) {
      if (!registry.is_live(id)) ids.push_back(std::move(id));
    }
  }
  if (ids.empty()) {
    if (auto st = tx->commit(); !st) return tl::unexpected(st.error());
    return ids;
  }

  const std::string now = common::now_rfc3339();
  auto stop_expressions = db.prepare(
      "UPDATE step_run_expressions SET status = 'stopped', updated_at = ?1 WHERE run_id = ?2 "
      "AND status IN ('pending', 'dispatching', 'submitted', 'running', 'submit_retry')");
  if (!stop_expressions) return tl::unexpected(stop_expressions.error());
  auto stop_run = db.prepare(
      "UPDATE step_runs SET status = 'stopped', current_stage = ?1, updated_at = ?2, "
      "finished_at = ?2 WHERE id = ?3");
  if (!stop_run) return tl::unexpected(stop_run.error());
  for (const auto& id : ids) {
    if (auto st = stop_expressions->reset(); !st) return tl::unexpected(st.error());
    if (auto st = stop_expressions->bind_all(now, id); !st) return tl::unexpected(st.error());
    if (auto st = stop_expressions->run(); !st) return tl::unexpected(st.error());
    if (auto st = stop_run->reset(); !st) return tl::unexpected(st.error());
    if (auto st = stop_run->bind_all(kRecoveredRunStage, now, id); !st) {
      return tl::unexpected(st.error());
    }
    if (auto st = stop_run->run(); !st) return tl::unexpected(st.error());
  }

  if (auto st = tx->commit(); !st) return tl::unexpected(st.error());
  return ids;
}

}  // namespace

Status activate_brain_workspace(notifications::NotificationSink& notifications, AppState& state,
                                std::string_view brain_user_id) {
  const storage::StoragePaths& paths = state.storage;
  const std::string user_id(brain_user_id);

  bool already_active = false;
  {
    auto slot = paths.active_workspace->lock();
    if (!slot) return tl::unexpected(slot.error());
    already_active = slot->value() && slot->value()->brain_user_id == user_id && slot->activated();
    if (!already_active) {
      const auto db_path = paths.app_data_dir / storage::workspace_file_name(user_id);
      auto db = storage::open_encrypted_database(*paths.db_key, db_path);
      if (!db) return tl::unexpected(db.error());
      if (auto st = storage::apply_workspace_schema(*db); !st) return st;
      db->close();
      slot->replace({user_id, db_path});
    }
  }

  if (!already_active) {
    // No connection kept for the previous workspace outlives the switch.
    storage::empty_connection_pool();
    if (auto st = storage::migrate_workspace_database(paths); !st) return st;

    auto runs = stage_runner::list_all_step_runs(paths);
    if (!runs) return tl::unexpected(runs.error());
    std::vector<stage_runner::StepRun> live;
    for (auto& run : *runs) {
      if (stage_runner::is_active_run_status(run.status)) live.push_back(std::move(run));
    }

    auto recovery = storage::open_workspace_database(paths);
    if (!recovery) return tl::unexpected(recovery.error());
    auto stopped = stop_live_runs(*recovery, *state.run_registry);
    if (!stopped) return tl::unexpected(stopped.error());
    if (!stopped->empty()) {
      for (const auto& id : *stopped) {
        if (auto st = stage_runner::recount_step_run_totals(paths, id); !st) return st;
      }
      recovery->close();
      for (const auto& run : live) {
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

  state.workspace_user_id->set(user_id);
  return {};
}

}  // namespace signalyard::app_state
