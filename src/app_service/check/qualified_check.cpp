/*
 * Reads the requested check mode into an enum and a label, looks up one alpha's stored Sharpe, and
 * writes a batch of check results back to the alphas table. Both database functions take their
 * connection from the workspace handed to them and pass its error on when there is none. The write
 * prepares one statement and runs it per row inside a transaction, so the batch shows up as a
 * whole or not at all.
 */
#include "app_service/check/qualified_check.h"

#include "common/ascii.h"
#include "common/time.h"
#include "storage/database.h"
#include "storage/sqlite.h"

namespace signalyard::app_service::alphas {

tl::expected<QualifiedAlphaCheckMode, std::string> parse_qualified_alpha_check_mode(
    const std::optional<std::string>& mode) {
  // The test for an absent mode comes first because the comparisons and the error text below
  // dereference `mode`.
  if (!mode || common::ascii_iequals(*mode, "fast")) return QualifiedAlphaCheckMode::kFast;
  if (common::ascii_iequals(*mode, "full")) return QualifiedAlphaCheckMode::kFull;
  return tl::unexpected("invalid qualified alpha check mode: " + *mode);
}

std::string qualified_check_mode_label(QualifiedAlphaCheckMode mode) {
  return mode == QualifiedAlphaCheckMode::kFast ? "快速检查" : "全部检查";
}

common::Result<std::optional<double>> load_local_alpha_sharpe(storage::WorkspaceAccess workspace,
                                                              const std::string& alpha_id) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(std::move(db.error()));
  // COALESCE skips only NULL: is_sharpe NULL with sharpe 1.4 gives 1.4, while is_sharpe 0 gives 0
  // whatever sharpe holds.
  return storage::query_optional_value<double>(
      **db, "SELECT COALESCE(is_sharpe, sharpe) FROM alphas WHERE alpha_id = ?1", alpha_id);
}

common::Status write_check_results(storage::WorkspaceAccess workspace,
                                   const std::vector<AlphaCheckResultRow>& rows) {
  if (rows.empty()) return {};
  auto db = workspace.connection();
  if (!db) return tl::unexpected(std::move(db.error()));
  auto transaction = storage::Transaction::begin(**db);
  if (!transaction) return tl::unexpected(std::move(transaction.error()));
  const std::string synced_at = common::now_rfc3339();
  auto stmt = (*db)->prepare(
      "UPDATE alphas SET self_correlation = ?2, submission_override = ?3, "
      "submission_override_reason = ?4, last_synced_at = ?5 WHERE alpha_id = ?1");
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  for (const auto& row : rows) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset, so the
    // reset has to come before the bind.
    if (auto reset = stmt->reset(); !reset) return reset;
    auto bound = stmt->bind_all(row.alpha_id, row.self_correlation,
                                std::int64_t{row.submission_override ? 1 : 0},
                                row.submission_override_reason, synced_at);
    if (!bound) return bound;
    if (auto ran = stmt->run(); !ran) return ran;
  }
  // The transaction rolls back by itself on every early return above.
  return transaction->commit();
}

}  // namespace signalyard::app_service::alphas
