// The qualified-alpha check task: decides, for the library's qualified alphas not yet
// submitted, whether each may be submitted, from its local self-correlation with the account's
// submitted alphas of its region and, when that is high, from its Sharpe against theirs.
//
//   QualifiedCheckContext ctx = ...;       // status already running (the start command)
//   runtime.spawn("qualified alpha check", [ctx, request](std::stop_token stop) mutable {
//     ctx.stop = stop;
//     qualified_alpha_check_task(ctx, request);
//   });
//
// A run selects its targets, refreshes the submitted alphas and their PnL series, evaluates
// the targets one after the other, writes the verdicts 100 at a time, then emits
// "alphas:changed", publishes the final status and sends the completion card. It ends at its
// first run error (final failure phase, the message in `lastError`; batches written stay).
// A stop (program exit) ends it at its current wait or request: the verdicts decided so far are
// written, the target under way gets none, and neither "alphas:changed" nor a card is sent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_service/check/qualified_check.h"
#include "app_service/check/qualified_check_context.h"
#include "app_service/check/qualified_check_target.h"
#include "app_service/library/local_alpha_query.h"
#include "common/error.h"

namespace signalyard::app_service::alphas {

struct QualifiedAlphaCheckRequest {
  LocalAlphaListQuery query;
  std::optional<std::string> mode;  // as received
};

inline constexpr double kSharpeMargin = 1.1;
inline constexpr std::size_t kCheckWriteBatch = 100;

inline constexpr const char* kNoSubmittedOverrideReason =
    "当前账号没有已提交 Alpha，直接纳入可提交";
inline constexpr const char* kSharpeOverrideReason =
    "高相关但 Sharpe 比相关池最高者高出 10%，允许提交";

// The task: runs the check and always ends with finish_qualified_alpha_check.
void qualified_alpha_check_task(const QualifiedCheckContext& ctx,
                                const QualifiedAlphaCheckRequest& request);

// The whole run; ends every successful path itself with finish_qualified_alpha_check.
common::Status run_qualified_alpha_check(const QualifiedCheckContext& ctx,
                                         const QualifiedAlphaCheckRequest& request);

// The request's filter without paging, "qualified" when it names no category.
LocalAlphaListQuery build_check_target_query(const LocalAlphaListQuery& query);
common::Result<std::vector<std::string>> select_check_targets_full(
    const storage::StoragePaths& paths, const LocalAlphaListQuery& query);
// Qualified whatever the category; skips alphas already known to be blocked; newest first.
common::Result<std::vector<std::string>> select_check_targets_fast(
    const storage::StoragePaths& paths, const LocalAlphaListQuery& query);

// The final status (and, without an error, the card), the summary log line, the event.
void finish_qualified_alpha_check(const QualifiedCheckContext& ctx,
                                  const std::optional<std::string>& error);

struct CheckVerdict {
  AlphaCheckResultRow row;
  bool submittable = false;
};

// The Sharpe read of one alpha (COALESCE(is_sharpe, sharpe); none for no row or NULL).
using SharpeReader =
    std::function<common::Result<std::optional<double>>(const std::string& alpha_id)>;

// The submission rule for one evaluated target (a failed evaluation: pass no outcome). Only
// the target's own Sharpe read can fail; a peer whose read fails is left out.
common::Result<CheckVerdict> decide_check_verdict(
    const std::string& target_id, const std::optional<SelfCorrelationOutcome>& outcome,
    const SharpeReader& read_sharpe);

// `None`, or `Some("…")` with quotes and backslashes escaped (the summary line's form).
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace signalyard::app_service::alphas
