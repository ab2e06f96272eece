/*
 * Ends, deletes and requeues stored runs by rewriting the rows of a run and its expressions inside
 * immediate transactions. Stopping one run and stopping many share write_stop, which neither
 * begins nor commits, so its caller decides how many runs stand or fall together. Stopping and
 * resuming commit first and recount the totals afterwards as a separate unit, so a failed recount
 * leaves the status change in place. A return before the commit drops the transaction and the
 * writes made in it.
 */
#include "app_service/stage_runner/run_control.h"

#include <fmt/format.h>

#include "app_service/stage_runner/concurrency.h"
#include "app_service/stage_runner/run_registry.h"
#include "app_service/stage_runner/run_store.h"
#include "common/time.h"
#include "storage/database.h"

namespace signalyard::app_service::stage_runner {
using common::Result;
using common::Status;

namespace {

// The writes of one stop, in the order stop_run gives: the status (only while it is one of
// `only_from`, when given), then the run's open expressions, both at `at`. False when the run
// had left `only_from`: nothing was written. REQUIRES: `conn` is inside an immediate
// transaction that the caller commits, or lets roll back on any failure.
Result<bool> write_stop(storage::Connection& conn, std::string_view run_id, std::string_view status,
                        std::string_view stage, std::string_view reason,
                        std::initializer_list<std::string_view> only_from, std::string_view at) {
  // An empty list puts no condition on the current status, so this branch cannot lead to false;
  // callers that pass none need to test only for an error.
  if (only_from.size() == 0) {
    if (auto st = update_step_run_status(conn, run_id, status, stage, true, reason, at); !st) {
      return tl::unexpected(st.error());
    }
  } else {
    auto moved =
        transition_step_run_status(conn, run_id, only_from, status, stage, true, reason, at);
    // Passes on the error or the false before the expressions are touched, so a run that had moved
    // on keeps its open expressions.
    if (!moved || !*moved) return moved;
  }
  if (auto st = stop_open_run_expressions(conn, run_id, at); !st) {
    return tl::unexpected(st.error());
  }
  return true;
}

}  // namespace

Result<bool> stop_run(storage::WorkspaceAccess workspace, std::string_view run_id,
                      std::string_view status, std::string_view stage, std::string_view reason,
                      std::initializer_list<std::string_view> only_from,
                      const storage::BusyRetry& retry) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  storage::Connection& conn = **db;
  // Each try begins its own transaction and reads the clock again, so the stored time is that of
  // the try that committed.
  auto written = retry.run([&]() -> Result<bool> {
    auto tx = storage::Transaction::begin(conn, storage::TransactionKind::kImmediate);
    if (!tx) return tl::unexpected(tx.error());
    auto stopped =
        write_stop(conn, run_id, status, stage, reason, only_from, common::now_rfc3339());
    if (!stopped || !*stopped) return stopped;  // rolled back: nothing was written
    if (auto st = tx->commit(); !st) return tl::unexpected(st.error());
    return true;
  });
  if (!written || !*written) return written;
  if (auto st = retry.run([&] { return recount_step_run_totals(conn, run_id); }); !st) {
    return tl::unexpected(st.error());
  }
  return true;
}

Status stop_step_run_records(const storage::StoragePaths& paths, std::string_view run_id,
                             std::string_view stage, std::string_view reason) {
  auto stopped = stop_run(paths, run_id, run_status::kStopped, stage, reason);
  if (!stopped) return tl::unexpected(stopped.error());
  return {};
}

Result<std::vector<std::string>> stop_runs_without_loop(storage::WorkspaceAccess workspace,
                                                        const RunRegistry& registry,
                                                        std::string_view stage,
                                                        const storage::BusyRetry& retry) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(db.error());
  storage::Connection& conn = **db;
  // All or none: a run stopped and committed before a later one failed would no longer be
  // live at the next activation, and its TaskFailed notice would never go out.
  auto stopped = retry.run([&]() -> Result<std::vector<std::string>> {
    // The write lock is taken before the list is read, so no other connection can change a listed
    // run's status between the read and its stop.
    auto tx = storage::Transaction::begin(conn, storage::TransactionKind::kImmediate);
    if (!tx) return tl::unexpected(tx.error());
    auto active = list_run_ids_in(conn, kActiveRunStatuses);
    if (!active) return tl::unexpected(active.error());
    std::vector<std::string> ids;
    for (auto& id : *active) {
      if (!registry.is_live(id)) ids.push_back(std::move(id));
    }
    const std::string now = common::now_rfc3339();
    for (const auto& id : ids) {
      // The `{}` is an empty `only_from`: the status was read under this same lock, and a false
      // cannot come back, so only an error is tested.
      auto written = write_stop(conn, id, run_status::kStopped, stage,
                                stop_reason::kApplicationRestart, {}, now);
      if (!written) return tl::unexpected(written.error());
    }
    if (auto st = tx->commit(); !st) return tl::unexpected(st.error());
    return ids;
  });
  if (!stopped) return stopped;
  // The first recount that fails ends the loop, and its error replaces the id list although the
  // stops are already committed.
  for (const auto& id : *stopped) {
    if (auto st = retry.run([&] { return recount_step_run_totals(conn, id); }); !st) {
      return tl::unexpected(st.error());
    }
  }
  return stopped;
}

Status delete_step_run_records(const storage::StoragePaths& paths, std::string_view run_id) {
  auto db = storage::open_workspace_database(paths);
  if (!db) return tl::unexpected(db.error());
  auto tx = storage::Transaction::begin(*db, storage::TransactionKind::kImmediate);
  if (!tx) return tl::unexpected(tx.error());
  // The number of deleted rows is not looked at, so an id without rows still reaches the commit.
  // If the second statement fails, the first is undone with it.
  for (const char* sql : {"DELETE FROM step_run_expressions WHERE run_id = ?1",
                          "DELETE FROM step_runs WHERE id = ?1"}) {
    auto stmt = db->prepare(sql);
    if (!stmt) return tl::unexpected(stmt.error());
    if (auto st = stmt->bind_all(run_id); !st) return st;
    if (auto st = stmt->run(); !st) return st;
  }
  return tx->commit();
}

Result<ResumeOutcome> resume_step_run_records(const storage::StoragePaths& paths,
                                              std::string_view run_id,
                                              std::uint64_t max_concurrent) {
  {
    auto db = storage::open_workspace_database(paths);
    if (!db) return tl::unexpected(db.error());
    auto tx = storage::Transaction::begin(*db, storage::TransactionKind::kImmediate);
    if (!tx) return tl::unexpected(tx.error());

    // A failed result is a database error, while an empty value inside it means no such row.
    // Reading under the write lock keeps the answer true until the commit.
    auto status = read_step_run_status(*db, run_id);
    if (!status) return tl::unexpected(status.error());
    if (!*status) return ResumeOutcome::kMissing;
    if (**status == run_status::kCompleted) return ResumeOutcome::kCompleted;
    if (is_active_run_status(**status)) return ResumeOutcome::kActive;

    // The run was found inactive above, so it needs a new slot: with a limit of 3, two active runs
    // let it in and three refuse it.
    auto active = count_active_step_runs_on(*db);
    if (!active) return tl::unexpected(active.error());
    if (*active >= max_concurrent) return ResumeOutcome::kLimitReached;

    const std::string now = common::now_rfc3339();
    static const std::string reset_sql = fmt::format(
        "UPDATE step_run_expressions SET status = ?3, updated_at = ?2 WHERE run_id = ?1 "
        "AND status IN ({})",
        sql_word_list(kResumableExpressionStatuses));
    auto reset = db->prepare(reset_sql);
    if (!reset) return tl::unexpected(reset.error());
    if (auto st = reset->bind_all(run_id, now, expression_status::kPending); !st) {
      return tl::unexpected(st.error());
    }
    if (auto st = reset->run(); !st) return tl::unexpected(st.error());
    // Must be read straight after the reset, since the next UPDATE would replace the count. Zero
    // means no expression had a resumable status, and the run row is still untouched here.
    if (db->changes() == 0) return ResumeOutcome::kNothingToResume;

    // Clears the finish time, stop reason and stage fields left by the stop, so the queued run no
    // longer reads as ended. The WHERE needs no status condition because the status was tested
    // under the same lock.
    auto queue = db->prepare(
        "UPDATE step_runs SET status = ?4, current_stage = ?2, updated_at = ?3, "
        "finished_at = NULL, stage_kind = NULL, stage_detail = NULL, stop_reason = NULL "
        "WHERE id = ?1");
    if (!queue) return tl::unexpected(queue.error());
    if (auto st = queue->bind_all(run_id, kResumedRunStage, now, run_status::kQueued); !st) {
      return tl::unexpected(st.error());
    }
    if (auto st = queue->run(); !st) return tl::unexpected(st.error());
    if (auto st = tx->commit(); !st) return tl::unexpected(st.error());
  }
  if (auto st = recount_step_run_totals(paths, run_id); !st) return tl::unexpected(st.error());
  return ResumeOutcome::kResumed;
}

}  // namespace signalyard::app_service::stage_runner
