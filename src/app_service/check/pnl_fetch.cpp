/*
 * Fetches an alpha's cumulative PnL records and turns them into a series of day-to-day changes.
 * Each pass of the fetch loop makes one pinned call, whose policy hooks wait on the pacer
 * beforehand and record the end afterwards. The answer is then sorted into records or a kind of
 * failure, and that kind decides which counter rises and how long the loop pauses. Accepted
 * records are dated, ordered and differenced. The pacer's two instants are the state that fetches
 * sharing a context change under its lock.
 */
#include "app_service/check/pnl_fetch.h"

#include <algorithm>
#include <utility>

#include "common/http_status.h"
#include "common/json/reader.h"
#include "common/log.h"
#include "common/task_runtime.h"
#include "common/unicode.h"
#include "wqb/client/alpha.h"
#include "wqb/client/alpha_list.h"
#include "wqb/session/pinned_call.h"

namespace signalyard::app_service::alphas {

namespace {

// The logger is created on the first call, which C++ makes thread-safe for a function-local
// static, so the returned reference stays valid for later callers.
const std::shared_ptr<spdlog::logger>& pnl_log() {
  static const auto log = common::logger("signalyard_lib::app_service::alphas::pnl_fetch");
  return log;
}

using Kind = PnlFetchError::Kind;

// Covers a stop during the pause between attempts. A stop inside the call carries the same text
// through policy.stopped_text, so callers see one message for both.
tl::unexpected<common::Error> stopped() {
  return common::fail(common::ErrorKind::kAborted, kPnlFetchStoppedText);
}

// What one answered attempt produced: the records, or why not.
tl::expected<std::vector<PnlRecordRow>, PnlFetchError> read_answer(
    const wqb::session::BrainResponse& response, const std::string& label) {
  if (!response.is_success()) {
    return tl::unexpected(PnlFetchError(
        Kind::kHttpStatus,
        common::http_status_error(response.status, label + " returned error status")));
  }
  // Tested before the JSON parse, which would otherwise turn a blank body into kParseJson and
  // count it against the shorter failure limit instead of the blank-body one.
  if (common::trim_white_space(response.body).empty()) {
    return tl::unexpected(PnlFetchError::empty_body());
  }
  auto value = common::json::parse_value(response.body);
  if (!value) {
    return tl::unexpected(PnlFetchError(
        Kind::kParseJson, std::move(value.error())
                              .context("failed to parse " + label + " response as JSON: " +
                                       wqb::client::collapse_whitespace(response.body))));
  }
  auto records = wqb::client::parse_pnl_recordset(std::move(*value));
  if (!records) {
    return tl::unexpected(PnlFetchError(
        Kind::kParseRecordset, std::move(records.error())
                                   .context("failed to parse " + label + " response: " +
                                            wqb::client::collapse_whitespace(response.body))));
  }
  return std::move(*records);
}

}  // namespace

// The instants are read again after each sleep, because another fetch may have finished or set a
// hold meanwhile. For example, with a last end at 10 s, a spacing of 1 s and a hold until 15 s, a
// caller arriving at 10.2 s sleeps 4,800 ms and then checks once more.
bool PnlRequestPacer::wait_turn(std::stop_token stop, const wqb::client::Sleeper& sleep,
                                milliseconds spacing) const {
  for (;;) {
    if (stop.stop_requested()) return false;
    std::optional<std::chrono::steady_clock::time_point> ready;
    {
      std::lock_guard lock(mutex_);
      if (last_end_) ready = *last_end_ + spacing;
      // Keeps the later of the two instants, so a short hold cannot cut the spacing and the
      // spacing cannot cut a hold.
      if (held_until_ && (!ready || *ready < *held_until_)) ready = held_until_;
    }
    const auto now = clock_->now_monotonic();
    // With no earlier request and no hold there is nothing to wait for, so the first request
    // starts at once.
    if (!ready || *ready <= now) return true;
    // Rounded up, so that a wait never ends short of the instant.
    const auto remaining = std::chrono::ceil<milliseconds>(*ready - now);
    if (!sleep(stop, remaining)) return false;
  }
}

void PnlRequestPacer::finished() {
  std::lock_guard lock(mutex_);
  last_end_ = clock_->now_monotonic();
}

void PnlRequestPacer::hold_for(milliseconds wait) {
  std::lock_guard lock(mutex_);
  const auto until = clock_->now_monotonic() + wait;
  // Holds only move forward: with one set until 15 s, a 2 s wait reported at 12 s would end at 14
  // s and changes nothing.
  if (!held_until_ || *held_until_ < until) held_until_ = until;
}

PnlFetchContext make_pnl_fetch_context(const PinnedWorkspace& pinned,
                                       wqb::session::BrainClientContext client,
                                       std::stop_token stop, const common::Clock& clock,
                                       wqb::client::Sleeper sleep, PnlFetchTiming timing) {
  // The pacer and the fetch loop call the sleeper without testing it, so an empty one has to be
  // replaced here.
  if (!sleep) sleep = [](std::stop_token s, milliseconds d) { return common::sleep_for(s, d); };
  return PnlFetchContext{pinned.storage,
                         pinned.brain_user_id,
                         std::move(client),
                         &clock,
                         std::move(sleep),
                         std::move(stop),
                         timing,
                         std::make_shared<PnlRequestPacer>(clock)};
}

wqb::session::PinnedUser pnl_pinned_user(const PnlFetchContext& context) {
  // Tested on the answer only: an answer under another user's session is never stored.
  return {.user_id = context.brain_user_id,
          .other_user_text = kPnlWorkspaceMismatchText,
          .test_before = false,
          .test_answer = true};
}

common::Status check_pnl_session_user(const PnlFetchContext& context) {
  return wqb::session::check_held_session_user(*context.client.session_manager,
                                               pnl_pinned_user(context));
}

std::string pnl_fetch_label(std::string_view alpha_id) {
  return wqb::client::alpha_pnl_label(alpha_id);
}

common::Result<AlphaPnlSeries> fetch_alpha_pnl_series(const PnlFetchContext& context,
                                                      std::string_view alpha_id) {
  const std::string label = pnl_fetch_label(alpha_id);
  const PnlFetchTiming& timing = context.timing;
  // Built once and reused for every attempt; a request that cannot be built ends the fetch before
  // any counter or pacing is involved.
  auto request = wqb::client::alpha_pnl_request(context.client.config.api_base_url, alpha_id);
  if (!request) return tl::unexpected(std::move(request.error()));
  request->set_stop_token(context.stop);

  // 429s are repeated inside the call; every PnL request of the run waits for the pacer.
  wqb::session::RetryPolicy policy{
      .stop = context.stop, .stopped_text = kPnlFetchStoppedText, .sleep = context.sleep};
  // The hooks below capture locals and the context by reference, so the policy must not outlive
  // this call.
  policy.rate_limit = {.tries = timing.rate_limit_attempts,
                       .wait = timing.rate_limit_default_wait,
                       .longest = timing.rate_limit_max_wait,
                       .take_pause = [&](int in_a_row, milliseconds wait) {
                         pnl_log()->info(
                             "[check] {} rate-limited ({} in a row); PnL requests wait {} ms",
                             label, in_a_row, wait.count());
                         context.pacer->hold_for(wait);
                         return true;
                       }};
  policy.before_attempt = [&] {
    return context.pacer->wait_turn(context.stop, context.sleep, timing.request_spacing);
  };
  policy.after_attempt = [&] { context.pacer->finished(); };
  const wqb::session::PinnedUser user = pnl_pinned_user(context);

  // None of these counters is reset by a different outcome. With the default limits, 2 failures, 9
  // blank bodies and 9 empty series can all pass, and the next such outcome of any kind ends the
  // fetch.
  int failures = 0;
  int empty_bodies = 0;
  int empty_series = 0;
  for (;;) {
    auto response = wqb::session::call_pinned_brain(context.client, user, policy, label, *request);
    // These two errors leave unchanged and uncounted; falling through would make them kRequest
    // failures and repeat them.
    if (!response && (response.error().is(common::ErrorKind::kAborted) ||
                      response.error().is(common::ErrorKind::kOtherUser))) {
      return tl::unexpected(std::move(response.error()));
    }
    // Without this return the 429 would reach read_answer as an ordinary kHttpStatus failure and
    // be tried again under failure_attempts.
    if (response && response->is_rate_limited()) {
      // The last of the 429s in a row the timing allows.
      return common::fail(
          common::http_status_error(response->status, label + " returned error status"));
    }
    // A failed call is wrapped as kRequest so that it shares the counter and pause of bad statuses
    // and unreadable bodies.
    const tl::expected<std::vector<PnlRecordRow>, PnlFetchError> outcome =
        response ? read_answer(*response, label)
                 : tl::unexpected(PnlFetchError(Kind::kRequest, std::move(response.error())));

    milliseconds pause{0};
    if (outcome) {
      auto series = daily_pnl_series_from_records(*outcome);
      if (!series) return tl::unexpected(std::move(series.error()));
      if (!series->empty()) return std::move(*series);
      // Counted before the test, so a limit of 10 means ten attempts with nine pauses between
      // them.
      if (++empty_series >= timing.empty_series_attempts) {
        return common::fail(kPnlEmptySeriesText);
      }
      pause = timing.empty_wait;
    } else if (outcome.error().kind() == Kind::kEmptyBody) {
      if (++empty_bodies >= timing.empty_body_attempts) {
        return common::fail(outcome.error().to_error());
      }
      pause = timing.empty_wait;
    } else {
      if (++failures >= timing.failure_attempts) return common::fail(outcome.error().to_error());
      pause = timing.failure_wait;
    }
    // With the default timing this pause is longer than the request spacing, so the next wait_turn
    // adds time only if another fetch has ended a request or set a hold meanwhile.
    if (!context.sleep(context.stop, pause)) return stopped();
  }
}

// Records of 100, 130 and 125 on successive dates give changes of 30 and -5. The first record only
// serves as a base and yields no change.
common::Result<AlphaPnlSeries> daily_pnl_series_from_records(
    const std::vector<PnlRecordRow>& records) {
  std::vector<std::pair<PnlDay, double>> pairs;
  pairs.reserve(records.size());
  for (const PnlRecordRow& record : records) {
    // Skipped before the date is read, so a malformed date without a value does not fail the
    // series. The next change then spans the gap: 100, no value, 125 gives 25.
    if (!record.date || !record.value) continue;
    auto date = parse_pnl_date(*record.date);
    if (!date) return tl::unexpected(std::move(date.error()));
    pairs.emplace_back(pnl_day(*date), *record.value);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  AlphaPnlSeries series;
  // With two or more pairs the result cannot be empty, since the last date lies after the cutoff;
  // an empty series therefore tells the fetch that usable records were lacking.
  if (pairs.size() < 2) return series;
  using namespace std::chrono;
  const year_month_day last = pnl_date(pairs.back().first);
  year_month_day back = last - years{4};
  // Reached when the last date is 29 February and the year four earlier is not a leap year:
  // 2104-02-29 goes back to 2100-02-28.
  if (!back.ok())
    back = year_month_day(year_month_day_last(back.year(), month_day_last(back.month())));
  const PnlDay cutoff = pnl_day(back);
  series.days.reserve(pairs.size());
  series.values.reserve(pairs.size());
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    // Old pairs are passed over here instead of being removed beforehand, so the first kept change
    // can still subtract the record at or before the cutoff. A last date of 2024-06-28 excludes
    // 2020-06-28 itself.
    if (pairs[i].first <= cutoff) continue;
    series.set_last(pairs[i].first, pairs[i].second - pairs[i - 1].second);
  }
  return series;
}

}  // namespace signalyard::app_service::alphas
