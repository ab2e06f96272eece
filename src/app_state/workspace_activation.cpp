#include "app_state/workspace_activation.h"

#include <string>
#include <vector>

#include "app_service/stage_runner/run_store.h"
#include "common/time.h"
#include "storage/database.h"
#include "storage/workspace_schema.h"

namespace signalyard::app_state {
using common::Status;
namespace stage_runner = app_service::stage_runner;

namespace {

// Stops every live run and its open expressions in one immediate transaction; returns the ids
// of the runs it stopped, in the order read.
common::Result<std::vector<std::string>> stop_live_runs(storage::Connection& db) {
  auto tx = storage::Transaction::begin(db, storage::TransactionKind::kImmediate);
  if (!tx) return tl::unexpected(tx.error());

  std::vector<std::string> ids;
  {
    auto select =
        db.prepare("SELECT id FROM step_runs WHERE status IN ('queued', 'running', 'stopping')");
    if (!select) return tl::unexpected(select.error());
    auto live = select->column_texts(0);
    if (!live) return tl::unexpected(live.error());
    ids = std::move(*live);
  }
  if (ids.empty()) {
    if (auto st = tx->commit(); !st) return tl::unexpected(st.error());
    return ids;
  }

  const std::string now = common::now_rfc3339();
  auto stop_expressions = db.prepare(
      "UPDATE step_run_expressions SET status = 'stopped', updated_at = ?1 "
      "WHERE run_id IN (SELECT id FROM step_runs WHERE status IN ('queued', 'running', "
      "'stopping')) AND status IN ('pending', 'dispatching', 'submitted', 'running', "
      "'submit_retry')");
  if (!stop_expressions) return tl::unexpected(stop_expressions.error());
  if (auto st = stop_expressions->bind_all(now); !st) return tl::unexpected(st.error());
  if (auto st = stop_expressions->run(); !st) return tl::unexpected(st.error());

  auto stop_runs = db.prepare(
      "UPDATE step_runs SET status = 'stopped', current_stage = ?1, updated_at = ?2, "
      "finished_at = ?2 WHERE status IN ('queued', 'running', 'stopping')");
  if (!stop_runs) return tl::unexpected(stop_runs.error());
  if (auto st = stop_runs->bind_all(kRecoveredRunStage, now); !st)
    return tl::unexpected(st.error());
  if (auto st = stop_runs->run(); !st) return tl::unexpected(st.error());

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
    if (auto st = storage::migrate_workspace_database(paths); !st) return st;

    auto runs = stage_runner::list_all_step_runs(paths);
    if (!runs) return tl::unexpected(runs.error());
    std::vector<stage_runner::StepRun> live;
    for (auto& run : *runs) {
      if (stage_runner::is_active_run_status(run.status)) live.push_back(std::move(run));
    }

    auto recovery = storage::open_workspace_database(paths);
    if (!recovery) return tl::unexpected(recovery.error());
    auto stopped = stop_live_runs(*recovery);
    if (!stopped) return tl::unexpected(stopped.error());
    if (!stopped->empty()) {
      for (const auto& id : *stopped) {
        if (auto st = stage_runner::recount_step_run_totals(paths, id); !st) return st;
      }
      recovery->close();
      for (const auto& run : live) {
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
