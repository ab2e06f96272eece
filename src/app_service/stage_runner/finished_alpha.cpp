// A finished simulation's alpha: fetched, named, coloured, tagged, stored and judged.
#include <fmt/format.h>

#include "app_service/library/qualification.h"
#include "app_service/stage_runner/alpha_library_calls.h"
#include "app_service/stage_runner/run_context.h"
#include "common/ascii.h"
#include "common/unicode.h"
#include "wqb/client/alpha.h"

namespace signalyard::app_service::stage_runner {
namespace {

bool ascii_equal_lower(const std::optional<std::string>& text, std::string_view lower) {
  return text && common::ascii_iequals(*text, lower);
}

bool has_failed_check(const std::vector<wqb::client::AlphaCheckDto>& checks) {
  for (const auto& check : checks) {
    if (ascii_equal_lower(check.result, "fail") &&
        !ascii_equal_lower(check.name, "self_correlation")) {
      return true;
    }
  }
  return false;
}

// Full Unicode upper-casing of the region; regions are ASCII in practice, so ASCII letters
// are what changes.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  std::size_t seen = 0;
  while (end < text.size()) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
      if (seen == count) break;
      ++seen;
    }
    ++end;
  }
  return std::string(text.substr(0, end));
}

AlphaMetadata build_alpha_metadata(const StepRun& run, std::string_view alpha_id,
                                   const wqb::client::BrainAlpha& alpha) {
  const std::string dataset(common::trim_white_space(run.dataset_id));
  const std::string region = upper(common::trim_white_space(run.region));
  const std::string step(common::trim_white_space(run.step_name));
  AlphaMetadata m;
  m.name = fmt::format("{}_{}_{}_{}", alpha_id, dataset, region, step);
  m.color = stage_alpha_color(alpha);
  m.tag = fmt::format("{}_{}_{}", dataset, region, step);
  return m;
}

wqb::client::BrainAlpha apply_alpha_metadata(wqb::client::BrainAlpha alpha,
                                             const AlphaMetadata& metadata) {
  alpha.name = metadata.name;
  alpha.color = metadata.color;
  alpha.tags = {metadata.tag};
  return alpha;
}

bool is_qualified_alpha(const wqb::client::BrainAlpha& alpha) {
  if (!alpha.is_metrics) return false;
  const auto& is = *alpha.is_metrics;
  if (!is.sharpe || !is.fitness || !is.turnover) return false;
  if (!qualification::meets_thresholds(*is.sharpe, *is.fitness,
                                       qualification::turnover_percent(*is.turnover))) {
    return false;
  }
  return !has_failed_check(is.checks);
}

namespace detail {
namespace {

common::Result<wqb::client::BrainAlpha> fetch_completed_alpha(RunContext& ctx,
                                                              const std::string& alpha_id) {
  common::Error last("alpha not fetched");
  for (int attempt = 0; attempt < ctx.timing().alpha_fetch_attempts; ++attempt) {
    auto alpha = wqb::client::fetch_alpha(ctx.in.brain, alpha_id);
    if (alpha) return alpha;
    last = alpha.error();
    if (is_biometric_required_error(last)) break;
    if (!ctx.sleep(ctx.timing().alpha_fetch_pause)) break;
  }
  return tl::unexpected(last);
}

std::optional<wqb::client::BrainAlpha> patch_alpha_metadata(RunContext& ctx,
                                                            const std::string& alpha_id,
                                                            const AlphaMetadata& m) {
  wqb::client::AlphaMetadataUpdate update;
  update.name = m.name;
  update.color = m.color;
  update.tags = std::vector<std::string>{m.tag};
  for (int attempt = 0; attempt < ctx.timing().alpha_patch_attempts; ++attempt) {
    auto patched = wqb::client::call_alpha_endpoint(ctx.in.brain, alpha_id, update);
    if (patched) return std::move(*patched);
    if (!ctx.sleep(ctx.timing().alpha_patch_pause)) break;
  }
  return std::nullopt;
}

// Counts the alpha as qualified or not; for a qualified one, the notification to send once
// the count stands.
common::Result<std::optional<notifications::QualifiedFoundNotification>> count_qualification(
    RunContext& ctx, const StepRun& run, bool qualified) {
  auto lock = ctx.cache.lock();
  if (!lock) return tl::unexpected(lock.error());
  RunCounters& c = **lock;
  if (qualified) {
    ++c.total_qualified;
  } else {
    ++c.total_unqualified;
  }
  c.dirty = true;
  if (!qualified || !ctx.services.notifications) return std::nullopt;
  notifications::QualifiedFoundNotification n;
  n.stage = run.step_name;
  n.run_id = first_characters(run.id, 8);
  n.dataset_id = run.dataset_id;
  n.neutralization = run.neutralization;
  n.progress_total = run.total_scheduled;
  n.progress_done = c.total_completed + c.total_invalid;
  n.qualified_so_far = c.total_qualified;
  return n;
}

void send_qualified(RunContext& ctx,
                    const std::optional<notifications::QualifiedFoundNotification>& note) {
  if (note && ctx.services.notifications) ctx.services.notifications->qualified_found(*note);
}

// The completed form's last step, in one immediate transaction on the loop's connection: the
// stage text (only while the run is running; else nothing is written and the answer is false),
// the alpha, its count, then the expression's completion with the progress. Nothing waits
// between them, and a crash leaves either all or none of it. Should the row have been closed
// meanwhile, the alpha stays stored and counted and the row keeps its status.
common::Result<bool> store_alpha_and_complete(RunContext& ctx, TaskState& task,
                                              const ExpressionChange& completion,
                                              const wqb::client::BrainAlpha& alpha) {
  std::optional<notifications::QualifiedFoundNotification> note;
  bool stored = false;
  auto stage_and_store = [&](storage::Connection& db) -> common::Result<bool> {
    auto staged = update_running_run_stage(db, ctx.in.run_id, RunStage("正在把结果保存到本地"));
    if (!staged || !*staged) return staged;
    if (auto st = store_stage_alpha(db, alpha); !st) return tl::unexpected(st.error());
    auto counted = count_qualification(ctx, task.run, is_qualified_alpha(alpha));
    if (!counted) return tl::unexpected(counted.error());
    note = std::move(*counted);
    stored = true;
    return true;
  };
  auto recorded = record_expression(ctx, task, completion, std::nullopt, stage_and_store);
  if (!recorded) return tl::unexpected(recorded.error());
  if (stored) send_qualified(ctx, note);  // committed
  return stored;
}

// The shared steps; the completed form (`task` and `completion` given) writes its stage texts
// and records the expression with the alpha.
common::Result<AlphaHandlingResult> handle_alpha(RunContext& ctx, const StepRun& run,
                                                 const std::string& alpha_id, TaskState* task,
                                                 const ExpressionChange* completion) {
  const bool staged = task != nullptr;
  AlphaHandlingResult result;
  auto fetched = fetch_completed_alpha(ctx, alpha_id);
  if (ctx.stopping()) return result;
  if (!fetched) {
    result.outcome = AlphaHandling::kFetchFailed;
    result.fetch_error = fetched.error();
    return result;
  }
  const AlphaMetadata metadata = build_alpha_metadata(run, alpha_id, *fetched);
  if (staged) {
    auto st = ctx.stage("正在给这个 Alpha 补上名称、颜色和标签");
    if (!st) return tl::unexpected(st.error());
    if (!*st) return result;
  }
  auto patched = patch_alpha_metadata(ctx, alpha_id, metadata);
  if (ctx.stopping()) return result;
  wqb::client::BrainAlpha alpha =
      patched ? std::move(*patched) : apply_alpha_metadata(std::move(*fetched), metadata);
  if (staged) {
    auto stored = store_alpha_and_complete(ctx, *task, *completion, alpha);
    if (!stored) return tl::unexpected(stored.error());
    if (!*stored) return result;
  } else {
    // The warning form stores and counts the alpha all the same, dropping either's failure.
    // (A busy database is no failure: the write is tried again.)
    (void)ctx.retrying([&] { return store_stage_alpha(ctx.store(), alpha); });
    if (auto counted = count_qualification(ctx, run, is_qualified_alpha(alpha))) {
      send_qualified(ctx, *counted);
    }
  }
  result.outcome = AlphaHandling::kStored;
  return result;
}

}  // namespace

common::Result<AlphaHandlingResult> handle_completed_alpha(RunContext& ctx, TaskState& task,
                                                           const std::string& alpha_id,
                                                           const ExpressionChange& completion) {
  return handle_alpha(ctx, task.run, alpha_id, &task, &completion);
}

void handle_warning_alpha(RunContext& ctx, const StepRun& run, const std::string& alpha_id) {
  (void)handle_alpha(ctx, run, alpha_id, nullptr, nullptr);
}

}  // namespace detail
}  // namespace signalyard::app_service::stage_runner
