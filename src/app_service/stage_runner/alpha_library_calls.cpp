/*
 * Forwards the stage runner's pattern, colour and storage requests to the alpha library's
 * functions.
 */
#include "app_service/stage_runner/alpha_library_calls.h"

#include "app_service/library/alpha_row_store.h"
#include "app_service/library/local_alpha_query.h"

namespace signalyard::app_service::stage_runner {

std::string dataset_tag_like_pattern(std::string_view dataset_id) {
  // The appended underscore is escaped because a bare one in LIKE matches any single character;
  // the final % accepts whatever follows, including nothing.
  return alphas::escape_like_pattern(dataset_id) + "\\_%";
}

std::string stage_alpha_color(const wqb::client::BrainAlpha& alpha) {
  return alphas::compute_alpha_color(alpha);
}

common::Status store_stage_alpha(storage::WorkspaceAccess workspace,
                                 const wqb::client::BrainAlpha& alpha) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(std::move(db.error()));
  return alphas::upsert_alpha_row(**db, alpha);
}

}  // namespace signalyard::app_service::stage_runner
