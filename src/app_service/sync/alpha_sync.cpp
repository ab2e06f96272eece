/*
 * Finds the alphas on the platform that the local library lacks or holds without core metrics,
 * fetches each in full and stores them page by page. A run loads the known alphas into a map, then
 * reads either one bounded listing or a series of creation-date windows whose sizes were counted
 * beforehand. Both paths share the same paging and page-storing code, which updates that map after
 * each successful write. Item failures are counted in the shared status and the run goes on, while
 * a stop, a changed workspace or a failed count ends it. The final status change then decides
 * between success and failure.
 */
#include "app_service/sync/alpha_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "app_service/library/alpha_row_store.h"
#include "app_service/stage_runner/run_records.h"
#include "common/log.h"
#include "common/task_runtime.h"
#include "common/unicode.h"
#include "storage/busy_retry.h"
#include "storage/database.h"
#include "storage/row_table.h"
#include "wqb/client/alpha.h"
#include "wqb/client/alpha_list.h"
#include "wqb/session/pinned_call.h"

namespace signalyard::app_service::alphas {
namespace {

namespace client = wqb::client;
using namespace std::chrono_literals;

// These tries wrap the whole pinned call, which also gets a retry policy of its own.
constexpr int kListTries = 3;
// Both the first candidate length of a history window and the step by which a candidate grows.
constexpr std::chrono::seconds kFirstWindow = 3 * 24h;
// The length taken when even the first candidate is too full, and the step over a stretch that
// holds no alphas.
constexpr std::chrono::seconds kFallbackWindow = 24h;

const std::shared_ptr<spdlog::logger>& sync_log() {
  static const auto log = common::logger("signalyard_lib::app_service::alphas::sync");
  return log;
}

// A negative count becomes 0. Cast directly, -1 would turn into 18446744073709551615 and paging
// would not reach its total.
std::uint64_t clamp_count(std::int64_t count) {
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

// A stored row has core metrics: some figure, and long and short counts.
struct KnownAlphaRow {
  std::string alpha_id;
  bool has_core_metrics = false;
};

// A figure alone is not enough: a row with a sharpe but no short count in either column reads as
// 0, so its alpha is fetched again.
const storage::RowTable<KnownAlphaRow> kKnownAlphaColumns{
    {"alpha_id", &KnownAlphaRow::alpha_id},
    {"CASE WHEN (sharpe IS NOT NULL OR fitness IS NOT NULL OR returns IS NOT "
     "NULL OR turnover IS NOT NULL OR is_sharpe IS NOT NULL OR os_sharpe IS NOT NULL) AND "
     "COALESCE(is_long_count, long_count) IS NOT NULL AND COALESCE(is_short_count, short_count) "
     "IS NOT NULL THEN 1 ELSE 0 END AS has_core_metrics",
     &KnownAlphaRow::has_core_metrics}};

// Built from the column table above, so it must stay below it: objects in one source file are
// initialised in order of definition.
const std::string kKnownAlphasSql = "SELECT " + kKnownAlphaColumns.select_list() + " FROM alphas";

// The moving bound one second past the last listed alpha, or none when there is no such
// alpha or the bound would not narrow the listing. Not inlined: inlined into the listing loop,
// GCC 12 takes the payloads of the disengaged optionals for read uninitialized.
[[gnu::noinline]] std::optional<SyncTime> narrowed_bound(const std::optional<SyncTime>& last_listed,
                                                         const std::optional<SyncTime>& bound,
                                                         bool newest_first) {
  if (!last_listed.has_value()) return std::nullopt;
  // The second is added on the side already read, because the filters are strict and other alphas
  // may share the last one's second. Newest first, a last alpha at 12:00:00 gives an upper bound
  // of 12:00:01.
  const SyncTime next = newest_first ? last_listed.value() + kSyncBoundOverlap
                                     : last_listed.value() - kSyncBoundOverlap;
  // The new bound must lie strictly inside the old one, or the same pages would be read forever.
  // Oldest first with a lower bound of 12:00:00, a last alpha at 12:00:00.5 gives 11:59:59.5,
  // which is refused.
  if (bound.has_value() && (newest_first ? next >= bound.value() : next <= bound.value())) {
    return std::nullopt;
  }
  return next;
}

// One run of the sync, used once. It keeps a reference to the context, which must outlive it, and
// the map of known alphas that carries over from page to page and window to window.
class SyncRun {
 public:
  explicit SyncRun(const AlphaSyncContext& context) : ctx_(context) {}

  // The pin is checked before the database is opened, and the known alphas are loaded before any
  // listing, since page processing decides from them what to skip. One bound is enough to choose
  // the direct listing; the other then stays unset.
  common::Status run(const AlphaSyncRequest& request) {
    if (auto st = check_pinned(); !st) return st;
    if (auto st = load_known_alphas(); !st) return st;
    if (!request.date_created_gte && !request.date_created_lte) return full_history();
    Listing listing;
    listing.direct = true;
    listing.newest_first = true;
    listing.lower = request.date_created_gte;
    listing.upper = request.date_created_lte;
    return read_listing(listing);
  }

 private:
  // What one call of read_listing reads. The bounds are kept as text because they go into the
  // query as they are; for a direct listing they are the request's own texts.
  struct Listing {
    bool direct = false;               // the bounded listing (else one window of the full history)
    bool newest_first = false;         // the upper bound moves (else the lower one)
    std::optional<std::string> lower;  // "dateCreated>"
    std::optional<std::string> upper;  // "dateCreated<"
    std::uint64_t expected = 0;        // the window's count
  };

  void change(const std::function<void(AlphaSyncStatus&)>& fn) {
    ctx_.status->update(*ctx_.events, fn);
  }

  void set_phase(std::string phase) {
    change([&](AlphaSyncStatus& s) { s.phase = std::move(phase); });
  }

  bool stopped() const { return ctx_.stop.stop_requested(); }

  tl::unexpected<common::Error> stop_error() const { return common::fail(kAlphaSyncStoppedText); }

  // false when stopped during the pause.
  bool pause(std::chrono::milliseconds duration) const {
    // With a pause of zero nothing sleeps, but a stop is still noticed here.
    if (duration.count() <= 0) return !stopped();
    return common::sleep_for(ctx_.stop, duration);
  }

  // The workspace's user as pinned BRAIN calls test it: an authorised session first (as the
  // listing always asked for one), then its user.
  wqb::session::PinnedUser pinned_user() const {
    return {.user_id = ctx_.workspace.brain_user_id,
            .other_user_text = kSyncWorkspaceMismatchText,
            .sign_in_first = true};
  }

  common::Status check_pinned() const {
    // No active workspace counts as a mismatch too. The whole workspace record is compared, not
    // just its user, so switching to another workspace of the same account also ends the run.
    auto active = ctx_.paths.active_workspace->get();
    if (!active || !*active || **active != ctx_.workspace) {
      return common::fail(kSyncWorkspaceMismatchText);
    }
    return wqb::session::check_held_session_user(*ctx_.client.session_manager, pinned_user());
  }

  common::Result<storage::Connection> open_workspace() const {
    return storage::open_encrypted_database(*ctx_.paths.db_key, ctx_.workspace.db_path);
  }

  common::Status load_known_alphas() {
    auto db = open_workspace();
    if (!db) return tl::unexpected(std::move(db.error()));
    auto stmt = db->prepare(kKnownAlphasSql);
    if (!stmt) return tl::unexpected(std::move(stmt.error()));
    return storage::for_each_row(*stmt, [&](const storage::Statement& row) {
      return kKnownAlphaColumns.read(row).map([&](KnownAlphaRow stored) {
        // The flag is stored for incomplete rows as well; process_page skips only those marked
        // true and treats false like an unknown id.
        known_.insert_or_assign(std::move(stored.alpha_id), stored.has_core_metrics);
      });
    });
  }

  // One page of the listing, as a pinned call.
  common::Result<client::AlphaListPage> list_page(const client::AlphaListQuery& query) const {
    auto request = client::alpha_list_request(ctx_.client.config.api_base_url, query);
    if (!request) return tl::unexpected(std::move(request.error()));
    request->set_stop_token(ctx_.stop);
    const wqb::session::RetryPolicy policy{.stop = ctx_.stop,
                                           .stopped_text = kAlphaSyncStoppedText};
    auto response = wqb::session::call_pinned_brain(ctx_.client, pinned_user(), policy,
                                                    client::kAlphaListLabel, std::move(*request));
    if (!response) return tl::unexpected(std::move(response.error()));
    return client::read_alpha_list_answer(response->status, response->body);
  }

  // Up to three tries, pausing between them; the last error when all fail. Another user's
  // session is not tried again.
  common::Result<client::AlphaListPage> fetch_page(const client::AlphaListQuery& query) {
    // A placeholder that the first try overwrites.
    common::Result<client::AlphaListPage> page = common::fail("no list request was made");
    for (int attempt = 1; attempt <= kListTries; ++attempt) {
      if (stopped()) return stop_error();
      page = list_page(query);
      if (page) return page;
      // Asked before the error is looked at: a request aborted by the stop also comes back as an
      // error, and it should end the run with the stop text rather than be logged and tried again.
      if (stopped()) return stop_error();
      if (page.error().is(common::ErrorKind::kOtherUser)) return page;
      sync_log()->warn("[sync] list request failed (try {} of {}): {}", attempt, kListTries,
                       page.error().full_text());
      // There is no pause after the last try. With three tries a failing page costs two retry
      // pauses, 4 seconds at the default pacing.
      if (attempt < kListTries && !pause(ctx_.pacing.retry_pause)) {
        return stop_error();
      }
    }
    return page;
  }

  common::Result<std::uint64_t> count_window(SyncTime lo, SyncTime hi) {
    if (auto st = check_pinned(); !st) return tl::unexpected(st.error());
    client::AlphaListQuery query;
    // One entry is enough, since only the answer's count is used and it covers everything the
    // filter matches.
    query.limit = 1;
    query.order = "dateCreated";
    query.created_after = format_window_bound(lo);
    query.created_before = format_window_bound(hi);
    auto page = fetch_page(query);
    if (!page) return tl::unexpected(std::move(page.error()));
    return clamp_count(page->count);
  }

  // The creation time of the first alpha in one order; none for an empty account.
  common::Result<std::optional<SyncTime>> probe(const char* order) {
    if (auto st = check_pinned(); !st) return tl::unexpected(st.error());
    client::AlphaListQuery query;
    query.limit = 1;
    query.order = order;
    // A single list_page call without the tries of fetch_page. An error here ends the full history
    // before any window is chosen.
    auto page = list_page(query);
    if (!page) {
      if (stopped()) return stop_error();
      return tl::unexpected(std::move(page.error()));
    }
    if (page->results.empty()) return std::optional<SyncTime>();
    const auto& first = page->results.front();
    const auto created = first.date_created ? common::parse_rfc3339_time_point(*first.date_created)
                                            : std::optional<SyncTime>();
    // Without this time the range to split has no start or end, so an unreadable date ends the run
    // instead of counting as one failed item.
    if (!created) {
      return common::failf("线上 Alpha {} 的创建时间无法识别（{}），无法划分同步区间", first.id,
                           first.date_created.value_or("无"));
    }
    return created;
  }

  common::Status full_history() {
    auto oldest = probe("dateCreated");
    if (!oldest) return tl::unexpected(std::move(oldest.error()));
    auto newest = probe("-dateCreated");
    if (!newest) return tl::unexpected(std::move(newest.error()));
    const SyncTime now = ctx_.clock->now_utc();
    const SyncTime cursor = oldest->value_or(now);
    // The upper filter is strict, so a range ending exactly at the newest alpha would leave it
    // out. For an empty account the range is the day from now on; it counts 0, yields no window
    // and the run ends without a failure.
    const SyncTime range_end = newest->value_or(now) + 24h;

    auto windows = choose_sync_windows(
        cursor, range_end, [this](SyncTime lo, SyncTime hi) { return count_window(lo, hi); },
        [this](SyncTime from, SyncTime to, std::uint64_t sum) {
          change([&](AlphaSyncStatus& s) {
            s.phase =
                fmt::format("正在探测同步区间 {} ~ {}",
                            format_window_bound(from - kSyncBoundOverlap), format_window_bound(to));
            // Until a window is accepted the sum is 0, and the total shows 1 instead.
            s.total_count = std::max<std::uint64_t>(sum, 1);
          });
        },
        ctx_.listing);
    if (!windows) return tl::unexpected(std::move(windows.error()));
    std::uint64_t sum = 0;
    // Windows overlap by one second, so an alpha in that second is counted in both. The scanned
    // count also takes it twice, which keeps the two figures comparable.
    for (const auto& w : *windows) sum += w.count;
    change([&](AlphaSyncStatus& s) { s.total_count = sum; });

    for (const auto& window : *windows) {
      Listing listing;
      // Must match the lower bound used for counting in choose_sync_windows, otherwise the
      // window's count would not describe this listing.
      listing.lower = format_window_bound(window.start - kSyncBoundOverlap);
      listing.upper = format_window_bound(window.end);
      listing.expected = window.count;
      set_phase(fmt::format("正在同步时间窗口 {} ~ {} ({} 条)", *listing.lower, *listing.upper,
                            window.count));
      if (auto st = read_listing(listing); !st) return st;
    }
    return {};
  }

  // Pages through one listing. Past the platform's offset cap it goes on from offset 0 with
  // its moving bound one second past the last alpha listed.
  common::Status read_listing(Listing listing) {
    // Refers into the by-value copy of the listing, so assigning to it changes the filter of the
    // next query while the other bound stays fixed. Newest first without an upper bound it starts
    // empty and is filled by the first narrowing.
    std::optional<std::string>& moving = listing.newest_first ? listing.upper : listing.lower;
    std::optional<SyncTime> bound =
        moving ? common::parse_rfc3339_time_point(*moving) : std::nullopt;
    std::optional<SyncTime> last_listed;
    std::uint64_t offset = 0;
    // The window's count stands in until a page answers, so a failed first page of a window does
    // not end the window. A direct listing starts at 0, but its first page failing returns before
    // the total is used.
    std::uint64_t total = listing.expected;
    std::uint64_t page_number = 0;
    bool narrowed = false;
    for (;;) {
      ++page_number;
      if (auto st = check_pinned(); !st) return st;
      const std::string lower_text = listing.lower.value_or("");
      const std::string upper_text = listing.upper.value_or("");
      set_phase(listing.direct ? fmt::format("正在拉取第 {} 页线上 Alpha 列表", page_number)
                               : fmt::format("窗口内分页同步中 {} ~ {} 第 {} 页", lower_text,
                                             upper_text, page_number));
      client::AlphaListQuery query;
      query.limit = kAlphaSyncPageSize;
      query.offset = offset;
      query.order = listing.newest_first ? "-dateCreated" : "dateCreated";
      query.created_after = listing.lower;
      query.created_before = listing.upper;
      auto page = fetch_page(query);
      if (!page) {
        if (stopped()) return stop_error();
        const std::string error = page.error().message();
        // A failed first page of a direct listing ends the run, as there is no total yet to page
        // towards. Later pages and all window pages are counted as one failure each and passed
        // over.
        if (listing.direct && page_number == 1) {
          change([&](AlphaSyncStatus& s) {
            s.failed_count += 1;
            s.last_error = error;
            s.phase = "线上 Alpha 同步中断：首页列表连续拉取失败";
          });
          return tl::unexpected(std::move(page.error()));
        }
        change([&](AlphaSyncStatus& s) {
          s.failed_count += 1;
          s.last_error = error;
          s.phase = listing.direct
                        ? fmt::format("第 {} 页列表拉取失败，已跳过继续后续分页", page_number)
                        : fmt::format("窗口 {} ~ {} 第 {} 页拉取失败，已跳过继续", lower_text,
                                      upper_text, page_number);
        });
      } else {
        total = clamp_count(page->count);
        // After a narrowing the platform counts only what is left under the new bound, which would
        // make the shown total shrink. In the full history the total is already the sum of the
        // windows.
        if (listing.direct && !narrowed) change([&](AlphaSyncStatus& s) { s.total_count = total; });
        if (page->results.empty()) return {};
        if (auto st = process_page(*page); !st) return st;
        const auto& last = page->results.back();
        // A failed page leaves the earlier value in place, so a narrowing right after it goes back
        // to the last page that was read. A last entry without a readable date clears it, and no
        // narrowing is possible from there.
        last_listed =
            last.date_created ? common::parse_rfc3339_time_point(*last.date_created) : std::nullopt;
      }

      offset += kAlphaSyncPageSize;
      if (offset >= total) return {};
      // Tests the page about to be asked for. With 100 per page and a cap of 10000, offset 9900 is
      // still served; offset 10000 is not, so a listing of 12000 continues from offset 0 under a
      // new bound.
      if (offset + kAlphaSyncPageSize > ctx_.listing.offset_cap) {
        const std::optional<SyncTime> next =
            narrowed_bound(last_listed, bound, listing.newest_first);
        if (!next) {
          const std::string error = fmt::format(
              "线上 Alpha 列表超过平台分页上限（{} 条），且无法再按创建时间缩小范围，"
              "{} ~ {} 内其余 Alpha 未同步",
              ctx_.listing.offset_cap, lower_text, upper_text);
          // Returns without an error so that the remaining windows are still read; the counted
          // failure alone keeps the run from being a success.
          change([&](AlphaSyncStatus& s) {
            s.failed_count += 1;
            s.last_error = error;
          });
          return {};
        }
        bound = next;
        moving = format_window_bound(*next);
        offset = 0;
        narrowed = true;
        // The next narrowing has to rest on an alpha listed under the new bound, not on one from
        // before it.
        last_listed.reset();
      }
      if (!pause(ctx_.pacing.page_pause)) return stop_error();
    }
  }

  common::Status process_page(const client::AlphaListPage& page) {
    std::vector<BrainAlpha> batch;
    for (const auto& entry : page.results) {
      if (stopped()) return stop_error();
      change([&](AlphaSyncStatus& s) {
        s.scanned_count += 1;
        s.phase = fmt::format("正在同步 Alpha {}", entry.id);
      });
      const auto known = known_.find(entry.id);
      if (known != known_.end() && known->second) {
        // Skipped alphas cost neither a request nor a pause, so rereading the overlapping second
        // or an already synced library goes quickly through its pages.
        change([](AlphaSyncStatus& s) { s.skipped_count += 1; });
        continue;
      }
      auto alpha = client::fetch_alpha(ctx_.client, entry.id, ctx_.stop);
      if (alpha) {
        batch.push_back(std::move(*alpha));
      } else {
        if (stopped()) return stop_error();
        const std::string error = alpha.error().message();
        change([&](AlphaSyncStatus& s) {
          s.failed_count += 1;
          s.last_error = error;
        });
      }
      // Follows failed fetches too, so errors do not speed up the requests.
      if (!pause(ctx_.pacing.detail_pause)) return stop_error();
    }
    if (batch.empty()) return {};
    // Collecting a page can take long: 100 new alphas mean 50 seconds of default pauses alone. The
    // workspace or the user may have changed meanwhile, so the pin is checked again just before
    // the write.
    if (auto st = check_pinned(); !st) return st;

    // A busy database holds the page back, never drops it: the write is tried again.
    const common::Status written =
        storage::BusyRetry{.stop = ctx_.stop}.run([&] { return writer_.write(batch); });
    // The whole batch counts as failed, since a page is written as one unit. The known map is left
    // untouched, so an alpha listed again later in the run is fetched again, and the run goes on
    // with the next page.
    if (!written) {
      const std::string error = written.error().message();
      sync_log()->warn("[sync] page of {} alphas not stored: {}", batch.size(),
                       written.error().full_text());
      change([&](AlphaSyncStatus& s) {
        s.failed_count += batch.size();
        s.last_error = error;
      });
      return {};
    }
    for (const auto& alpha : batch) {
      // Marked only after the write succeeded, which is what lets the overlap of windows and
      // narrowed bounds be skipped instead of fetched twice.
      known_.insert_or_assign(alpha.id, true);
      change([](AlphaSyncStatus& s) { s.synced_count += 1; });
    }
    return {};
  }

  const AlphaSyncContext& ctx_;
  std::unordered_map<std::string, bool> known_;
  // The opener captures this, so the run must not be moved or copied once constructed. It opens
  // the workspace from the context, not whichever one is active at the time.
  AlphaPageWriter writer_{[this] { return open_workspace(); }};
};

}  // namespace

std::string format_window_bound(SyncTime t) {
  std::int64_t nanos = 0;
  std::string out = common::format_utc_seconds(t, nanos);
  if (nanos != 0) {
    // The coarser unit is tested first, because whole milliseconds are also whole microseconds.
    // 250000000 ns gives ".250", 250000 ns gives ".000250" and 1500 ns gives ".000001500".
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

common::Result<std::vector<SyncWindow>> choose_sync_windows(SyncTime cursor, SyncTime range_end,
                                                            const WindowCountFn& count,
                                                            const WindowProbeFn& probe,
                                                            const AlphaSyncListing& listing) {
  std::vector<SyncWindow> windows;
  std::uint64_t sum = 0;
  // Takes the current cursor as the window's start and then moves the cursor to its end, so
  // windows never overlap in this list; the one-second overlap exists only in the filters.
  auto accept = [&](SyncTime end, std::uint64_t n) {
    windows.push_back({cursor, end, n});
    sum += n;
    cursor = end;
  };
  // Each pass moves the cursor forward, by an accepted window or by a step over an empty stretch.
  // With the default sizes, 4000 alphas in 3 days and 8000 in 6 give one 6-day window. With 12000
  // in 6 days the 3-day candidate is taken, and the next window starts at day 3.
  while (cursor < range_end) {
    SyncTime candidate = std::min(cursor + kFirstWindow, range_end);
    std::optional<std::pair<SyncTime, std::uint64_t>> remembered;
    bool accepted_large = false;
    for (;;) {
      probe(cursor, candidate, sum);
      auto n = count(cursor - kSyncBoundOverlap, candidate);
      if (!n) return tl::unexpected(std::move(n.error()));
      if (*n >= listing.min_window_count && *n <= listing.max_window_count) {
        remembered = {candidate, *n};
        break;
      }
      if (*n > listing.max_window_count) {
        if (remembered) {
          accept(remembered->first, remembered->second);
        } else {
          // Reached when no smaller candidate held any alphas. The day is taken whatever it
          // counts, even 0 or more than the offset cap, since read_listing can continue past the
          // cap by narrowing.
          const SyncTime end = std::min(cursor + kFallbackWindow, range_end);
          auto fallback = count(cursor - kSyncBoundOverlap, end);
          if (!fallback) return tl::unexpected(std::move(fallback.error()));
          accept(end, *fallback);
        }
        accepted_large = true;
        break;
      }
      // Empty candidates are not remembered, so they do not become windows of their own. One that
      // ends at the range's end is kept even when small: a final stretch of 2500 alphas becomes a
      // window of 2500.
      if (*n > 0) remembered = {candidate, *n};
      if (candidate >= range_end) break;
      candidate = std::min(candidate + kFirstWindow, range_end);
    }
    if (accepted_large) continue;
    if (remembered && remembered->first > cursor) {
      accept(remembered->first, remembered->second);
    } else {
      // No candidate up to the end of the range held an alpha, so the cursor moves on without
      // recording a window.
      cursor = std::min(cursor + kFallbackWindow, range_end);
    }
  }
  return windows;
}

bool begin_alpha_sync(AlphaSyncState& status, common::EventSink& events,
                      const AlphaSyncRequest& request, const common::Clock& clock) {
  const std::string label =
      compute_sync_scope_label(request.date_created_gte, request.date_created_lte);
  const std::string now = common::now_rfc3339(clock);
  return status.try_start(events, [&](AlphaSyncStatus& s) {
    // The reset comes first, as it would wipe the fields set below it; counters and the last error
    // of an earlier run do not carry over.
    s = AlphaSyncStatus{};
    s.phase = "正在准备同步线上 Alpha";
    s.scope_label = label;
    s.started_at = now;
    s.is_running = true;
  });
}

// Turns a returned error or a standard exception into the error text handed to finish_alpha_sync,
// so the status does not stay at running after either.
void run_alpha_sync(const AlphaSyncContext& context, const AlphaSyncRequest& request) {
  std::optional<std::string> error;
  try {
    SyncRun run(context);
    if (auto st = run.run(request); !st) {
      error = st.error().message();
      sync_log()->warn("[sync] online alpha sync ended early: {}", st.error().full_text());
    }
  } catch (const std::exception& e) {
    error = fmt::format("线上 Alpha 同步异常结束：{}", e.what());
    sync_log()->error("[sync] online alpha sync failed: {}", e.what());
  }
  finish_alpha_sync(context, error);
}

void finish_alpha_sync(const AlphaSyncContext& context, const std::optional<std::string>& error) {
  const std::string finished_at = common::now_rfc3339(*context.clock);
  std::optional<notifications::AlphaSyncCompletedNotification> notification;
  context.status->update(
      *context.events,
      [&](AlphaSyncStatus& s) {
        s.is_running = false;
        s.has_attempted = true;
        // A run that reached its end still fails if a single item was counted as failed.
        s.succeeded = !error && s.failed_count == 0;
        s.finished_at = finished_at;
        s.phase = s.succeeded ? "线上 Alpha 同步完成" : "线上 Alpha 同步结束，但存在失败记录";
        // Without a run error, the last item error recorded during the run stays.
        if (error) s.last_error = *error;
        if (s.succeeded) {
          // Built inside the status change, after the end time is set, because the elapsed text
          // needs both times and the counters must be those of this final state. It is sent only
          // after the update has returned.
          notification = notifications::AlphaSyncCompletedNotification{
              s.scope_label,   stage_runner::format_elapsed_text(s.started_at, s.finished_at),
              s.scanned_count, s.synced_count,
              s.skipped_count, s.failed_count};
        }
      },
      [&](const AlphaSyncStatus&) { context.events->emit(kAlphasChangedEvent, nullptr); });
  if (notification && context.notifications) {
    context.notifications->alpha_sync_completed(*notification);
  }
}

}  // namespace signalyard::app_service::alphas
