// The run loop and its expression task: a run simulates its expressions one at a time on
// BRAIN, follows each simulation to its alpha, names, stores and judges that alpha, and ends
// completed, stopped, or paused for the face check.
//
//   auto started = start_run_loop(*state.run_registry, services, run.id, state.storage,
//                                 context, "step1:runs-updated");
//   if (!started) ...;  // a loop of that run is still live, or no workspace is active
//
// Rules the loop keeps beyond the plain flow:
// - Every status write of loop and task names the status it expects (compare-and-set); a
//   write that finds another status ends that loop or task without further writes. The loop
//   starts only from queued; completion and the face-check pause only from running; its error
//   path from queued or running; its stage-text and progress writes only while running.
// - A stop request (registry) wakes the loop; it then writes nothing and only tells the page.
// - An unreachable platform (transport error, failed automatic re-login, 408, 429 without the
//   quota codes, 5xx) is no verdict: the expression waits in submit_retry and is tried again;
//   ten such answers in a row end the run. A polled simulation is polled again, and a row that
//   holds a simulation id is never posted again.
// - The loop writes only into the workspace that was active when it started, and stops the
//   run instead of calling BRAIN when the session belongs to another user.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app_service/stage_runner/run_records.h"
#include "app_service/stage_runner/run_registry.h"
#include "app_service/stage_runner/runner_env.h"
#include "common/error.h"
#include "storage/storage_paths.h"
#include "wqb/client/alpha_item.h"
#include "wqb/client/simulation_status.h"
#include "wqb/session/client.h"

namespace signalyard::app_service::stage_runner {

inline constexpr const char* kRunAlreadyLiveText = "运行中的任务不能重复启动，请先停止任务";
inline constexpr const char* kBiometricPauseText =
    "Brain 登录已过期，当前账号需要重新完成人脸认证，任务已暂停，认证完成后可继续运行";
inline constexpr const char* kTaskFailedReason =
    "任务执行过程中发生异常，已自动停止，可手动继续运行";
inline constexpr const char* kOutageRunStage =
    "平台连续 10 次无法访问，任务已自动停止，可稍后点击继续运行";
inline constexpr const char* kOutageFailureReason = "平台暂时无法访问，稍后自动再试";

// One loop's fixed inputs.
struct RunLoopInput {
  std::string run_id;
  storage::StoragePaths paths;    // pinned to one workspace
  std::string workspace_user_id;  // the BRAIN user of that workspace
  wqb::session::BrainClientContext brain;
  std::string runs_event;  // "step1:runs-updated", ...
};

// Pins the active workspace and starts the run's loop through the registry. Errors:
// kRunAlreadyLiveText when a loop of the run is live; the workspace's error when none is
// active.
common::Status start_run_loop(RunRegistry& registry, const RunnerServices& services,
                              std::string run_id, const storage::StoragePaths& paths,
                              wqb::session::BrainClientContext brain, std::string runs_event);

// The loop itself, on the calling thread, until the run ends or `stop` is requested.
void run_stage_loop(const RunLoopInput& input, const RunnerServices& services,
                    std::stop_token stop);

// ---- pieces with rules of their own ----

// A failed POST /simulations.
struct BrainRequestFailure {
  std::optional<double> retry_after = {};
  std::string message = {};
  std::optional<std::string> detail = {};
  std::optional<std::int32_t> rate_limit_limit = {};
  std::optional<std::int32_t> rate_limit_remaining = {};
  std::optional<std::int32_t> rate_limit_reset = {};
  std::optional<std::uint16_t> status = {};
};

// "{message} (status: {s}, detail: {d})", "{message} (status: {s})", "{message} (detail: {d})"
// or the message alone.
std::string format_brain_request_failure(const BrainRequestFailure& failure);

// The face-check demand (an error of that kind from the session).
bool is_biometric_required_error(const common::Error& error);

// An answer that says the platform could not be reached or served the call, not a verdict
// on the expression: 408, 429 (the quota codes are told apart before) and 5xx.
bool is_platform_outage_status(std::uint16_t status);
// An error of a BRAIN call that is no verdict: no answer, a time-out, or a failed automatic
// re-login; the face-check demand is not one.
bool is_platform_outage_error(const common::Error& error);

// The wait before the next attempt after an outage: Retry-After (rounded up, at most the
// cap) when the answer gave one, else the first wait doubled per earlier consecutive outage,
// at most the maximum.
std::chrono::milliseconds outage_wait(const RunnerTiming& timing, std::optional<double> retry_after,
                                      int consecutive_outages);
// The quota wait in whole seconds: Retry-After rounded up when at least 1, else a reset of at
// least 1, else the default; then at most the maximum.
std::int64_t quota_wait_seconds(const RunnerTiming& timing, std::optional<double> retry_after,
                                std::optional<std::int32_t> reset_seconds);

// The stage-run alpha name "{id}_{dataset}_{REGION}_{step}", colour and tag.
struct AlphaMetadata {
  std::string name;
  std::string color;
  std::string tag;
};
AlphaMetadata build_alpha_metadata(const StepRun& run, std::string_view alpha_id,
                                   const wqb::client::BrainAlpha& alpha);
wqb::client::BrainAlpha apply_alpha_metadata(wqb::client::BrainAlpha alpha,
                                             const AlphaMetadata& metadata);
// Sharpe >= 1.25, fitness >= 1.0, turnover 1 % to 70 %, no failed check but
// SELF_CORRELATION; on the in-sample block.
bool is_qualified_alpha(const wqb::client::BrainAlpha& alpha);

// The first `count` Unicode characters of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace signalyard::app_service::stage_runner
