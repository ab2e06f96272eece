/*
 * Runs one check from its mode text to its final status: it selects the target ids, refreshes the
 * submitted alphas, judges the targets and writes the verdict rows. Without submitted alphas every
 * target gets an override row; otherwise a phase object evaluates the targets one after another,
 * sharing one connection, one set of maps and one PnL context. Progress goes out through the
 * context's publish calls, and a stop is polled between steps. Errors travel up as statuses to the
 * task function, which closes the run; a successful run closes itself.
 */
#include "app_service/check/qualified_check_task.h"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>

#include "app_service/check/qualified_check_refresh.h"
#include "app_service/stage_runner/run_records.h"
#include "app_service/sync/alpha_sync_status.h"
#include "common/log.h"
#include "storage/busy_retry.h"
#include "storage/database.h"
#include "storage/workspace_stats_indexes.h"

namespace signalyard::app_service::alphas {
namespace {

const std::shared_ptr<spdlog::logger>& check_log() {
  static const auto log = common::logger("signalyard_lib::app_service::alphas");
  return log;
}

// Runs `sql` on a connection of its own and returns its first column, so the alpha id must be
// selected first. `values` must follow the order of the placeholders.
common::Result<std::vector<std::string>> select_alpha_ids(const storage::StoragePaths& paths,
                                                          const std::string& sql,
                                                          const std::vector<SqlValue>& values) {
  auto db = storage::open_workspace_database(paths);
  if (!db) return tl::unexpected(std::move(db.error()));
  auto stmt = db->prepare(sql);
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  if (auto bound = bind_sql_values(*stmt, values); !bound) return tl::unexpected(bound.error());
  return stmt->column_texts(0);
}

// The evaluation of the targets: one PnL context, one set of maps, verdicts written 100 at a
// time, and one connection to the pinned workspace that every target's reads and writes
// share (a fresh connection costs a schema load; the phase reads thousands of series).
class TargetPhase {
 public:
  // Both arguments are kept as references and must outlive the phase.
  TargetPhase(const QualifiedCheckContext& ctx, const PnlFetchContext& pnl)
      : ctx_(ctx), pnl_(pnl), kept_(ctx.workspace.storage), ahead_(ctx.workspace.storage) {}

  // Takes each target through evaluation, verdict, queueing and counting, in that order. A failed
  // evaluation only counts against its target; a failed pin check, verdict or write ends the phase
  // with that error.
  common::Status run(const std::vector<std::string>& targets) {
    const std::size_t n = targets.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& id = targets[i];
      if (ctx_.stopped()) return stop();
      if (auto pinned = ctx_.check_pinned(); !pinned) return pinned;
      ctx_.publish([&](QualifiedAlphaCheckStatus& s) {
        s.current_alpha_id = id;
        s.phase = fmt::format("正在计算达标 Alpha 的本地自相关 ({}/{})", i + 1, n);
      });
      // Beside its correlations the next target's series is read from the cache, on a
      // connection of its own.
      auto outcome = evaluate_target_self_correlation(
          workspace(), id, pnl_, maps_,
          [this](const std::string& alpha_id) { return fetch_alpha_repeating(ctx_, alpha_id); },
          [&] {
            // The last target has no successor, and targets[i + 1] would be out of range.
            if (i + 1 == n) return;
            // Uses ahead_ rather than workspace(), because this may run on another thread while
            // the shared connection belongs to the evaluation. If no connection opens, the read
            // ahead is skipped and the next target reads the cache itself.
            if (auto db = ahead_.connection()) prefetch_target_series(**db, targets[i + 1], maps_);
          });
      // A target cut by the stop would be judged on a partial pool: it gets no verdict.
      if (ctx_.stopped()) return stop();
      // Checked again because the evaluation may have taken long; no verdict is queued once the
      // pin no longer holds.
      if (auto pinned = ctx_.check_pinned(); !pinned) return pinned;
      std::optional<std::string> failure;
      if (!outcome) failure = outcome.error().message();

      // A failed target goes through here too: without an outcome it gets a row with its id but no
      // correlation and no override, written in the same batches as the others.
      auto verdict = decide_check_verdict(
          id, outcome ? std::optional<SelfCorrelationOutcome>(std::move(*outcome)) : std::nullopt,
          [&](const std::string& alpha_id) { return read_sharpe(id, alpha_id); });
      if (!verdict) return tl::unexpected(std::move(verdict.error()));
      pending_.push_back(std::move(verdict->row));
      if (pending_.size() >= kCheckWriteBatch) {
        if (auto st = flush(); !st) return st;
      }
      // The move above emptied only the row; this flag is a separate member and still valid.
      const bool submittable = verdict->submittable;
      // Keeps processed = success + failed and success = submittable + blocked. One failed, one
      // submittable and one blocked target give processed 3, success 2, failed 1. The failure is
      // tested first because a failed target is also not submittable and would otherwise count as
      // blocked.
      ctx_.publish([&](QualifiedAlphaCheckStatus& s) {
        s.processed_target_count += 1;
        if (failure) {
          s.failed_target_count += 1;
          s.last_error = *failure;
        } else {
          s.success_target_count += 1;
          (submittable ? s.submittable_target_count : s.blocked_target_count) += 1;
        }
      });
    }
    // Writes the last, partial batch: 250 targets leave 50 rows here after two full batches.
    return flush();
  }

  // After a stop: what was decided is kept.
  common::Status stop() {
    // A failed write is only logged, so that the caller still sees the run end as stopped.
    if (auto st = flush(); !st) {
      check_log()->warn("[submit:check] decided verdicts not written at stop: {}",
                        st.error().full_text());
    }
    return QualifiedCheckContext::stop_error();
  }

 private:
  // Each attempt asks for the connection anew. The rows are dropped even when the write fails:
  // run() ends on such a failure, so no later flush would pick them up.
  common::Status flush() {
    if (pending_.empty()) return {};
    auto written = storage::BusyRetry{.stop = ctx_.stop}.run(
        [&] { return write_check_results(workspace(), pending_); });
    pending_.clear();
    return written;
  }

  // The phase's connection, opened when first needed. While it cannot be opened, each
  // operation tries with a connection of its own and fails as it would alone.
  storage::WorkspaceAccess workspace() {
    auto db = kept_.connection();
    if (!db) return storage::WorkspaceAccess(ctx_.workspace.storage);
    return storage::WorkspaceAccess(**db);
  }

  // The local Sharpe of `alpha_id` for the verdict of `target`. A peer's is remembered for the
  // run: peers are submitted alphas, whose figures no longer change.
  common::Result<std::optional<double>> read_sharpe(const std::string& target,
                                                    const std::string& alpha_id) {
    // The target's own Sharpe bypasses the map in both directions, so it is read from the database
    // each time.
    if (alpha_id != target) {
      if (auto known = peer_sharpe_.find(alpha_id); known != peer_sharpe_.end()) {
        return known->second;
      }
    }
    auto sharpe = load_local_alpha_sharpe(workspace(), alpha_id);
    // A peer found to have no Sharpe is remembered as such; a failed read is not, so the next
    // target that meets this peer tries again.
    if (sharpe && alpha_id != target) peer_sharpe_.emplace(alpha_id, *sharpe);
    return sharpe;
  }

  const QualifiedCheckContext& ctx_;
  const PnlFetchContext& pnl_;
  QualifiedCheckMaps maps_;
  // Verdicts decided but not yet written; fewer than kCheckWriteBatch between two targets.
  std::vector<AlphaCheckResultRow> pending_;
  storage::WorkspaceAccess kept_;
  // The reads ahead of the next target (beside the correlations, maybe on another thread).
  storage::WorkspaceAccess ahead_;
  // By peer id; an entry holding no value means the read succeeded and found no Sharpe.
  std::unordered_map<std::string, std::optional<double>> peer_sharpe_;
};

// The path of an account without submitted alphas: every target may be submitted.
common::Status override_all(const QualifiedCheckContext& ctx, QualifiedAlphaCheckMode mode,
                            const LocalAlphaListQuery& target_query,
                            std::vector<std::string> targets) {
  // The fast selection leaves out alphas whose stored correlation reaches the limit. With no
  // submitted alphas to correlate with, those qualify as well, so the targets are selected again
  // in full and the published total follows.
  if (mode == QualifiedAlphaCheckMode::kFast) {
    auto again = select_check_targets_full(ctx.workspace.storage, target_query);
    if (!again) return tl::unexpected(std::move(again.error()));
    targets = std::move(*again);
    ctx.publish([&](QualifiedAlphaCheckStatus& s) { s.total_target_count = targets.size(); });
  }
  ctx.publish(
      [](QualifiedAlphaCheckStatus& s) { s.phase = "当前账号还没有已提交 Alpha，跳过自相关计算"; });
  std::vector<AlphaCheckResultRow> rows;
  rows.reserve(targets.size());
  for (const std::string& id : targets) {
    rows.push_back({id, std::nullopt, true, std::string(kNoSubmittedOverrideReason)});
    ctx.publish([](QualifiedAlphaCheckStatus& s) {
      s.processed_target_count += 1;
      s.success_target_count += 1;
      s.submittable_target_count += 1;
    });
  }
  // The pin is checked right before the write, which stores all rows in one call rather than in
  // batches.
  if (auto pinned = ctx.check_pinned(); !pinned) return pinned;
  auto written = storage::BusyRetry{.stop = ctx.stop}.run(
      [&] { return write_check_results(ctx.workspace.storage, rows); });
  // Decided before the stop: written, but the run still ends as stopped.
  if (written && ctx.stopped()) return QualifiedCheckContext::stop_error();
  return written;
}

}  // namespace

// Drops the paging so that the check covers everything the filter matches: a query with limit 50,
// offset 100 and no category becomes the whole qualified set. A category set by the caller is
// kept.
LocalAlphaListQuery build_check_target_query(const LocalAlphaListQuery& query) {
  LocalAlphaListQuery target = query;
  target.limit.reset();
  target.offset.reset();
  if (!target.category) target.category = "qualified";
  return target;
}

common::Result<std::vector<std::string>> select_check_targets_full(
    const storage::StoragePaths& paths, const LocalAlphaListQuery& query) {
  // The clause brings its own WHERE and may be empty, hence the test before it is appended.
  const LocalAlphaWhere where = build_local_alpha_where(query);
  std::string sql = "SELECT alpha_id FROM alphas";
  if (!where.clause.empty()) sql += " " + where.clause;
  sql += " " + local_alpha_order_by(query);
  return select_alpha_ids(paths, sql, where.values);
}

common::Result<std::vector<std::string>> select_check_targets_fast(
    const storage::StoragePaths& paths, const LocalAlphaListQuery& query) {
  LocalAlphaListQuery qualified = query;
  // Overrides a category set by the caller. It also gives the clause a condition, which the AND
  // appended below depends on.
  qualified.category = "qualified";
  LocalAlphaWhere where = build_local_alpha_where(qualified);
  // Selects alphas never judged, those below the limit and those already overridden. NULL needs
  // its own test because `NULL < ?` is not true in SQL. Alphas without a creation date sort last.
  const std::string sql =
      "SELECT alpha_id FROM alphas " + where.clause +
      " AND (self_correlation IS NULL OR self_correlation < ? OR submission_override = 1)"
      " ORDER BY COALESCE(date_created, '') DESC, alpha_id DESC";
  where.values.emplace_back(storage::kSelfCorrelationLimit);
  return select_alpha_ids(paths, sql, where.values);
}

// Without a correlation the row carries only the id and the target is not submittable. Below the
// limit it is submittable outright; otherwise its Sharpe has to beat its close peers' by a margin.
common::Result<CheckVerdict> decide_check_verdict(
    const std::string& target_id, const std::optional<SelfCorrelationOutcome>& outcome,
    const SharpeReader& read_sharpe) {
  CheckVerdict verdict;
  verdict.row.alpha_id = target_id;
  if (!outcome || !outcome->highest_correlation) return verdict;
  const double h = *outcome->highest_correlation;
  verdict.row.self_correlation = h;
  // Strict: a correlation equal to the limit goes on to the Sharpe comparison. There no peer lies
  // above the limit, so no best Sharpe is found and no override is given.
  if (h < storage::kSelfCorrelationLimit) {
    verdict.submittable = true;
    return verdict;
  }
  // Read only once the limit is reached. Failing to read the target's own Sharpe is an error,
  // while a peer without a readable one is merely skipped below.
  auto own = read_sharpe(target_id);
  if (!own) return tl::unexpected(std::move(own.error()));
  std::optional<double> best;
  for (const PeerCorrelation& peer : outcome->peers) {
    if (!(peer.correlation > storage::kSelfCorrelationLimit)) continue;
    auto sharpe = read_sharpe(peer.alpha_id);
    if (!sharpe || !*sharpe) continue;
    // `best` starts empty rather than at zero, since Sharpe values can be negative. Close peers
    // with 1.2 and 2.0 give 2.0, so the target then needs at least 2.0 * kSharpeMargin.
    if (!best || **sharpe > *best) best = **sharpe;
  }
  if (*own && best && **own >= kSharpeMargin * *best) {
    verdict.row.submission_override = true;
    verdict.row.submission_override_reason = kSharpeOverrideReason;
    verdict.submittable = true;
  }
  return verdict;
}

// Gives None for no text, and Some("a\"b") for the text a"b; only quotes and backslashes are
// escaped.
std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const char c : *text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

// Closes the status itself on success only. On an error it returns with the status still open, and
// qualified_alpha_check_task closes it.
common::Status run_qualified_alpha_check(const QualifiedCheckContext& ctx,
                                         const QualifiedAlphaCheckRequest& request) {
  auto mode = parse_qualified_alpha_check_mode(request.mode);
  if (!mode) return common::fail(mode.error());
  const LocalAlphaListQuery target_query = build_check_target_query(request.query);
  const storage::StoragePaths& paths = ctx.workspace.storage;
  auto targets = *mode == QualifiedAlphaCheckMode::kFull
                     ? select_check_targets_full(paths, target_query)
                     : select_check_targets_fast(paths, target_query);
  if (!targets) return tl::unexpected(std::move(targets.error()));

  const std::size_t n = targets->size();
  const std::string label = qualified_check_mode_label(*mode);
  ctx.publish([&](QualifiedAlphaCheckStatus& s) {
    s.total_target_count = n;
    s.phase = n == 0 ? fmt::format("当前筛选条件下没有可进行{}的达标 Alpha", label)
                     : "正在同步已提交 Alpha 并准备 pnl 缓存";
  });
  // Nothing to judge: the run ends normally without a refresh, a write or a change event.
  if (n == 0) {
    finish_qualified_alpha_check(ctx, std::nullopt);
    return {};
  }

  // One PnL context for the refresh and every target: its pacer spaces all PnL requests.
  const PnlFetchContext pnl = make_pnl_fetch_context(ctx.workspace, ctx.client, ctx.stop,
                                                     *ctx.clock, ctx.sleep, ctx.pnl_timing);
  if (auto st = refresh_submitted_alphas(ctx, pnl); !st) return st;

  // Read from the live status, and only after the refresh has run.
  if (ctx.status->snapshot().total_submitted_count == 0) {
    if (auto st = override_all(ctx, *mode, target_query, std::move(*targets)); !st) return st;
  } else {
    TargetPhase phase(ctx, pnl);
    if (auto st = phase.run(*targets); !st) return st;
  }
  // Reached only when every verdict has been written, so listeners that reload find the new
  // results.
  ctx.events->emit(kAlphasChangedEvent, nullptr);
  finish_qualified_alpha_check(ctx, std::nullopt);
  return {};
}

void qualified_alpha_check_task(const QualifiedCheckContext& ctx,
                                const QualifiedAlphaCheckRequest& request) {
  common::Status ran;
  // An exception becomes a failed status here, so that the run is still closed and does not stay
  // marked as running.
  try {
    ran = run_qualified_alpha_check(ctx, request);
  } catch (const std::exception& e) {
    check_log()->error("[submit:check] qualified alpha check failed: {}", e.what());
    ran = common::fail(fmt::format("达标 Alpha 可提交检查异常结束：{}", e.what()));
  }
  if (ran) return;
  // A failure caused by the stop (an aborted request, a cut wait) is reported as the stop.
  std::string error = ctx.stopped() ? std::string(kCheckStoppedText) : ran.error().message();
  // Logs the underlying error, which the stop text may have replaced in the published status.
  check_log()->warn("[submit:check] qualified alpha check ended early: {}",
                    ran.error().full_text());
  finish_qualified_alpha_check(ctx, error);
}

void finish_qualified_alpha_check(const QualifiedCheckContext& ctx,
                                  const std::optional<std::string>& error) {
  const std::string finished_at = common::now_rfc3339(*ctx.clock);
  std::optional<notifications::QualifiedCheckCompletedNotification> card;
  // The card is filled inside the update so that its figures come from one consistent state, and
  // finished_at is set before the elapsed time is computed from it.
  ctx.publish([&](QualifiedAlphaCheckStatus& s) {
    s.is_running = false;
    s.current_alpha_id.reset();
    s.finished_at = finished_at;
    s.phase = error ? "达标 Alpha 可提交检查结束，但存在失败记录"
                    : "达标 Alpha 可提交检查完成，结果已更新";
    // On a normal end this clears the text left by the last failed target; failed_target_count
    // still shows that there were failures.
    s.last_error = error;
    check_log()->info(
        "[submit:check] 达标 Alpha 可提交检查完成: total={}, success={}, failed={}, "
        "submittable={}, blocked={}, error={}",
        s.total_target_count, s.success_target_count, s.failed_target_count,
        s.submittable_target_count, s.blocked_target_count, debug_optional_text(s.last_error));
    // A run that ended with an error or a stop sends no card; one with some failed targets still
    // does.
    if (!error) {
      card = notifications::QualifiedCheckCompletedNotification{
          s.scope_label,
          stage_runner::format_elapsed_text(s.started_at, s.finished_at),
          s.processed_target_count,
          s.success_target_count,
          s.failed_target_count,
          s.submittable_target_count,
          s.blocked_target_count};
    }
  });
  // The sink only queues; the card never waits on the status lock.
  if (card && ctx.notifications) ctx.notifications->qualified_check_completed(*card);
}

}  // namespace signalyard::app_service::alphas
