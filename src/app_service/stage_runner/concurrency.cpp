/*
 * Counts the runs whose stored status is an active one, picks a limit from the session user's
 * permissions, and turns the two numbers into a status object. The count comes from the workspace
 * database and the limit from the session; neither looks at the other. They meet only in the JSON
 * writer, so nothing here refuses a run by itself.
 */
#include "app_service/stage_runner/concurrency.h"

#include <fmt/format.h>

#include "app_service/stage_runner/run_records.h"
#include "common/ascii.h"
#include "storage/database.h"
#include "storage/row_table.h"

namespace signalyard::app_service::stage_runner {

namespace {
struct ActiveRunCount {
  std::uint64_t value = 0;  // a negative count reads as 0
};
const storage::RowTable<ActiveRunCount> kActiveRunCount{{"COUNT(1)", &ActiveRunCount::value}};
}  // namespace

common::Result<std::uint64_t> count_active_step_runs_on(storage::Connection& db) {
  // Built on the first call and kept, since the columns and status words are constants; each call
  // still prepares its own statement on the connection it was given.
  static const std::string sql =
      fmt::format("SELECT {} FROM step_runs WHERE status IN ({})", kActiveRunCount.select_list(),
                  sql_word_list(kActiveRunStatuses));
  auto stmt = db.prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return 0;
  return kActiveRunCount.read(*stmt).map([](ActiveRunCount c) { return c.value; });
}

common::Result<std::uint64_t> count_active_step_runs(const storage::StoragePaths& paths) {
  auto db = storage::open_workspace_database(paths);
  if (!db) return tl::unexpected(db.error());
  return count_active_step_runs_on(*db);
}

std::uint64_t max_concurrent_for_permissions(const std::vector<std::string>& permissions) {
  for (const auto& permission : permissions) {
    if (common::ascii_iequals(permission, "consultant")) {
      return kConsultantMaxConcurrentRuns;
    }
  }
  return kDefaultMaxConcurrentRuns;
}

common::Result<std::uint64_t> resolve_max_concurrent_tasks(
    const wqb::session::BrainClientContext& context) {
  auto session = wqb::session::authorized_brain_session(context);
  if (!session) return tl::unexpected(session.error());
  return max_concurrent_for_permissions((*session)->permissions);
}

nlohmann::ordered_json write_task_concurrency_status(std::uint64_t active,
                                                     std::uint64_t max_concurrent) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["activeCount"] = active;
  out["maxConcurrent"] = max_concurrent;
  // Both numbers are unsigned, so a bare subtraction would wrap: 5 active against a limit of 3
  // gives 0 here, not a huge number.
  out["availableCount"] = max_concurrent >= active ? max_concurrent - active : 0;
  return out;
}

}  // namespace signalyard::app_service::stage_runner
