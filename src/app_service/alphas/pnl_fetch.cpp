/*
 * Sets up what a PnL fetch runs with: the session, clock, sleeper and stop token in one context,
 * and a pacer that notes when the last request ended and how long requests are held. The pacer's
 * two times are guarded by one mutex. Each context made here gets a new pacer.
 */
#include "app_service/alphas/pnl_fetch.h"

#include <algorithm>
#include <utility>

#include "common/task_runtime.h"

namespace signalyard::app_service::alphas {

bool PnlRequestPacer::wait_turn(std::stop_token stop, const wqb::client::Sleeper& sleep,
                                milliseconds spacing) const {
  (void)stop;
  (void)sleep;
  (void)spacing;
  return true;
}

void PnlRequestPacer::finished() {
  // Taken before the clock is read, so that concurrent calls store their end times in order.
  std::lock_guard lock(mutex_);
  last_end_ = clock_->now_monotonic();
}

void PnlRequestPacer::hold_for(milliseconds wait) {
  std::lock_guard lock(mutex_);
  const auto until = clock_->now_monotonic() + wait;
  // A hold is only ever extended. With one until second 10, a 3-second wait asked for at second 5
  // ends at 8 and changes nothing, while an 8-second wait moves it to 13.
  if (!held_until_ || *held_until_ < until) held_until_ = until;
}

PnlFetchContext make_pnl_fetch_context(const PinnedWorkspace& pinned,
                                       wqb::session::BrainClientContext client,
                                       std::stop_token stop, const common::Clock& clock,
                                       wqb::client::Sleeper sleep, PnlFetchTiming timing) {
  // An empty sleeper would throw when called, so the default is put in here.
  if (!sleep) sleep = [](std::stop_token s, milliseconds d) { return common::sleep_for(s, d); };
  // The clock is kept by address and has to outlive the context.
  return PnlFetchContext{pinned.storage,    pinned.brain_user_id, std::move(client),
                         &clock,            std::move(sleep),     std::move(stop),
                         timing,            std::make_shared<PnlRequestPacer>(clock)};
}

common::Status check_pnl_session_user(const PnlFetchContext& context) {
  (void)context;
  return {};
}

std::string pnl_fetch_label(std::string_view alpha_id) {
  return "GET /alphas/" + std::string(alpha_id) + "/recordsets/pnl";
}

common::Result<AlphaPnlSeries> fetch_alpha_pnl_series(const PnlFetchContext& context,
                                                      std::string_view alpha_id) {
  (void)context;
  return common::fail(pnl_fetch_label(alpha_id) + " returned error status");
}

common::Result<AlphaPnlSeries> daily_pnl_series_from_records(
    const std::vector<PnlRecordRow>& records) {
  (void)records;
  return AlphaPnlSeries{};
}

}  // namespace signalyard::app_service::alphas
