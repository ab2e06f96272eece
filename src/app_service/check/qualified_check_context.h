// What one qualified-alpha check run works with, and the few helpers its steps share: status
// publication, interruptible pauses, the workspace pin test and the platform reads that repeat
// after a 429.
//
//   QualifiedCheckContext ctx;                 // filled by the start command
//   ctx.stop = stop;                           // the task's token
//   ctx.publish([](QualifiedAlphaCheckStatus& s) { s.phase = "..."; });
//   if (auto st = ctx.check_pinned(); !st) return st;   // before anything is stored
//   auto page = list_alpha_page_repeating(ctx, query);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app_service/check/pnl_fetch.h"
#include "app_service/check/qualified_check.h"
#include "app_service/tasks/workspace_pin.h"
#include "common/error.h"
#include "common/event_sink.h"
#include "common/time.h"
#include "notifications/notification_sink.h"
#include "wqb/client/alpha_item.h"
#include "wqb/client/alpha_list.h"
#include "wqb/client/discovery.h"
#include "wqb/session/client.h"
#include "wqb/session/pinned_call.h"

namespace signalyard::app_service::alphas {

// The workspace guard's text, as the PnL fetch gives it for the same cause.
inline constexpr const char* kCheckWorkspaceMismatchText = kPnlWorkspaceMismatchText;
inline constexpr const char* kCheckStoppedText = "达标 Alpha 可提交检查已中断：程序正在退出";

struct QualifiedCheckPacing {
  std::chrono::milliseconds page_pause{2000};       // between two pages of submitted alphas
  std::chrono::milliseconds detail_pause{500};      // after each submitted alpha read and stored
  std::chrono::milliseconds rate_limit_wait{5000};  // after a 429 without Retry-After
  std::chrono::milliseconds rate_limit_wait_max{300000};  // the longest Retry-After honoured
  int rate_limited_tries = 5;  // the fifth 429 in a row ends a listing page or alpha read
};

// The timing of every run (tests and test hosts shorten it or run it on virtual time).
struct QualifiedCheckSettings {
  QualifiedCheckPacing pacing;
  const common::Clock* clock = &common::system_clock();  // outlives every run
  wqb::client::Sleeper sleep;                            // empty: common::sleep_for
  PnlFetchTiming pnl_timing;
};

// Copied into the task. REQUIRES: `events` outlives the task.
struct QualifiedCheckContext {
  std::shared_ptr<QualifiedAlphaCheckStatusHolder> status;
  common::EventSink* events = nullptr;
  std::shared_ptr<notifications::NotificationSink> notifications;  // null: no card
  // The workspace active at the start; every database operation of the run opens this file.
  PinnedWorkspace workspace;
  wqb::session::BrainClientContext client;
  QualifiedCheckPacing pacing;
  const common::Clock* clock = &common::system_clock();
  wqb::client::Sleeper sleep;  // empty: common::sleep_for
  PnlFetchTiming pnl_timing;
  std::stop_token stop;

  // One status change with its event (under the status lock).
  void publish(const std::function<void(QualifiedAlphaCheckStatus&)>& change) const;
  bool stopped() const { return stop.stop_requested(); }
  // false when stopped (before or during the pause).
  bool pause(std::chrono::milliseconds duration) const;
  // Fails with kCheckWorkspaceMismatchText when the signed-in session belongs to another user
  // than the pinned workspace (no session at all passes: the next call logs in again with the
  // saved credentials, and is checked before its answer is stored).
  common::Status check_pinned() const;
  // The run's workspace user, for pinned BRAIN calls.
  wqb::session::PinnedUser pinned_user() const;
  // kCheckStoppedText.
  static tl::unexpected<common::Error> stop_error();
};

// One page of GET /users/self/alphas. A 429 is repeated after its Retry-After (none: the
// pacing's wait; capped), up to the pacing's limit in a row; other failures end at once with
// read_alpha_list_answer's texts. Stopped: kCheckStoppedText.
common::Result<wqb::client::AlphaListPage> list_alpha_page_repeating(
    const QualifiedCheckContext& ctx, const wqb::client::AlphaListQuery& query);

// GET /alphas/{id} with fetch_alpha's texts, repeating after a 429 like the listing.
common::Result<wqb::client::BrainAlpha> fetch_alpha_repeating(const QualifiedCheckContext& ctx,
                                                              const std::string& alpha_id);

}  // namespace signalyard::app_service::alphas
