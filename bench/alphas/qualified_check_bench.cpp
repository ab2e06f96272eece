// One full qualified-alpha check on an encrypted workspace: 5,000 qualified targets against
// 1,000 submitted, active alphas of one region, every alpha's 1,008-day series cached, the
// submitted alphas listed by the fake platform with the real 2 s pauses between its pages.
// Limits: at most 30 s, exactly 10 listing requests, no other platform request (the one login
// aside). Prints one line per figure, with its floor: the listing pauses plus the correlations
// (each timed alone; bench_pnl holds that against a plain loop) shared by 4 threads. The exit
// status is 1 when a limit is missed. Target figures also as "figure <name> <value>" lines.

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_service/check/pnl_cache.h"
#include "app_service/check/pnl_correlation.h"
#include "app_service/check/qualified_check_target.h"
#include "app_service/check/qualified_check_task.h"
#include "app_service/tasks/workspace_pin.h"
#include "common/cpu_count.h"
#include "common/event_sink.h"
#include "fakes/fake_brain_alpha_library.h"
#include "fakes/fake_brain_pnl.h"
#include "fakes/fake_brain_server.h"
#include "storage/database.h"
#include "support/bench_support.h"
#include "support/bench_workspace.h"
#include "support/check_series.h"
#include "wqb/session/config.h"

namespace {
using signalyard::bench::BenchWorkspace;
using signalyard::bench::must;
namespace fs = std::filesystem;
namespace storage = signalyard::storage;
namespace alphas = signalyard::app_service::alphas;
namespace fakes = signalyard::fakes;
using Clock = std::chrono::steady_clock;

// This one id names the bench workspace, the activated slot and the fake account, and it forms the
// profile path that the request count leaves out, so all of them must stay the same.
constexpr const char* kUser = "UB00001";
const int kSubmitted = signalyard::bench::sized(1000, 10);
const int kTargets = signalyard::bench::sized(5000, 20);
constexpr int kDays = 1008;

// CPU time so far (user and system), in seconds: of the whole process (RUSAGE_SELF) or of
// the calling thread (RUSAGE_THREAD).
double cpu_seconds(int who = RUSAGE_SELF) {
  // Whole seconds and microseconds are summed apart and joined at the end: user 1 s 700,000 us and
  // system 2 s 600,000 us give 3 + 1.3 = 4.3 s. The result is a running total, so callers subtract
  // two readings.
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts the status events and notes when the target phase began.
class TimingSink final : public signalyard::common::EventSink {
 public:
  void emit(std::string_view, const signalyard::common::EventPayload& payload) override {
    events += 1;
    // Only the first event whose currentAlphaId is a string marks the phase; an event that carries
    // the key with a null value is passed over, and later targets leave the recorded time alone.
    if (!target_phase_start && payload.contains("currentAlphaId") &&
        payload["currentAlphaId"].is_string()) {
      std::lock_guard lock(mutex);
      target_phase_start = Clock::now();
      // Status events are emitted on the check's own thread.
      target_phase_thread_cpu = cpu_seconds(RUSAGE_THREAD);
    }
  }
  std::atomic<std::size_t> events{0};
  std::mutex mutex;
  // Stays empty when no target event arrives; main then counts the whole run as refresh.
  std::optional<Clock::time_point> target_phase_start;
  // A raw reading of the thread's CPU time at that moment, not a duration; main subtracts it from
  // the thread's reading at the end of the check.
  double target_phase_thread_cpu = 0;
};

// A random 1,008-weekday series from 2021-01-04 on, in the stored row form.
std::vector<alphas::PnlSeriesRow> random_rows(std::mt19937_64& rng) {
  std::normal_distribution<double> pnl(0.0, 1000.0);
  std::vector<alphas::PnlSeriesRow> rows;
  rows.reserve(kDays);
  using namespace std::chrono;
  // The start is a Monday, and every series begins there, so all of them share one calendar. 1,008
  // weekdays are 201 full weeks and three days, which puts the last row on Wednesday 2024-11-13.
  sys_days day = sys_days{year{2021} / 1 / 4};
  while (rows.size() < static_cast<std::size_t>(kDays)) {
    // c_encoding numbers Sunday 0 and Saturday 6. Skipped days add no row, so the loop counts rows
    // rather than calendar days.
    if (weekday{day}.c_encoding() != 0 && weekday{day}.c_encoding() != 6) {
      rows.push_back({alphas::format_pnl_date(year_month_day{day}), pnl(rng)});
    }
    day += days{1};
  }
  return rows;
}

}  // namespace

int main() {
  const BenchWorkspace ws("check", kUser);
  const auto& paths = ws.paths;
  {
    // The slot has to point at the bench database before the opens and the pin below, which are
    // given only `paths`. The inner block releases the lock before any of them runs.
    auto slot = must(paths.active_workspace->lock());
    slot.replace({kUser, ws.db_path});
  }

  fakes::FakeBrainServer brain;
  auto library = fakes::install_fake_brain_alpha_library(brain);
  auto pnl = fakes::install_fake_brain_pnl(brain);
  // The name and password must match the credentials put into the session manager further down, or
  // the check's login would not find this account.
  brain.add_account({.username = "bench@example.com", .password = "pw", .user_id = kUser});

  // ---- fill: every alpha stored locally with its cached series ----
  const auto fill_start = Clock::now();
  // The fixed seed gives the same series in each run, so figures from different runs rest on the
  // same data.
  std::mt19937_64 rng(7);
  {
    auto db = must(storage::open_workspace_database(paths));
    // One transaction spans all rows, two per alpha (12,000 at 1,000 submitted and 5,000 targets),
    // so the fill pays for one commit instead of one per statement.
    auto transaction = must(storage::Transaction::begin(db));
    // ?1 is used three times: id S0007 gets the expression rank(S0007) and the hash h-S0007, so no
    // two alphas share either. The submission date and status are bound as parameters because
    // targets leave them null.
    auto alpha = must(db.prepare(
        "INSERT INTO alphas (alpha_id, expression, expression_hash, region, date_submitted, "
        "status, is_sharpe, is_fitness, is_turnover, date_created, last_synced_at) VALUES (?1, "
        "'rank(' || ?1 || ')', 'h-' || ?1, 'USA', ?2, ?3, ?4, 1.2, 0.2, ?5, 'old')"));
    auto cache = must(db.prepare(
        "INSERT INTO alpha_pnl_series_cache (alpha_id, series_json, processed_at) VALUES "
        "(?1, ?2, '2026-01-01T00:00:00Z')"));
    auto add = [&](const std::string& id, std::optional<std::string> submitted,
                   std::optional<std::string> status, double sharpe, const std::string& created) {
      // Both statements are prepared once and reused for every alpha; SQLite accepts new bindings
      // only on a statement that has been reset since its last run.
      must(alpha.reset());
      must(alpha.bind_all(id, submitted, status, sharpe, created));
      must(alpha.run());
      must(cache.reset());
      // Each call draws on from the shared generator, so every alpha gets its own independent
      // series and the pairs are close to uncorrelated.
      must(cache.bind_all(id, alphas::series_json(random_rows(rng))));
      must(cache.run());
    };
    // Each submitted alpha goes into the local table and into the fake platform's listing under
    // the same id and submission date. The date follows the index: i = 30 gives month 30 % 12 + 1
    // = 7 and day 30 % 28 + 1 = 3, so 2025-07-03.
    for (int i = 0; i < kSubmitted; ++i) {
      const std::string id = fmt::format("S{:04}", i);
      const std::string submitted =
          fmt::format("2025-{:02}-{:02}T00:00:00Z", i % 12 + 1, i % 28 + 1);
      add(id, submitted, std::string("ACTIVE"), 1.2 + 0.001 * i, "2025-01-01T00:00:00Z");
      library->add(id, "2025-01-01T00:00:00Z",
                   signalyard::testing::platform_body(id, std::string("USA"), submitted));
    }
    // Targets exist only locally, with no submission date or status, which sets them apart from
    // the submitted alphas. Their creation time counts seconds and wraps after an hour: i = 3725
    // gives 00:02:05. The five-digit ids are looked up again in the timings at the end.
    for (int i = 0; i < kTargets; ++i) {
      add(fmt::format("T{:05}", i), std::nullopt, std::nullopt, 1.3 + 0.0001 * i,
          fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60 % 60, i % 60));
    }
    must(transaction.commit());
  }
  std::printf(
      "fill: %d submitted and %d target alphas, each with a %d-day cached series, in "
      "%.1f s (file %.1f MB)\n",
      kSubmitted, kTargets, kDays, seconds_since(fill_start),
      static_cast<double>(fs::file_size(ws.db_path)) / 1e6);

  // ---- the check, real time ----
  TimingSink events;
  alphas::QualifiedCheckContext ctx;
  ctx.status = std::make_shared<alphas::QualifiedAlphaCheckStatusHolder>();
  // The context holds a plain pointer, so the sink must outlive the check; both live in main, and
  // the task is called directly on this thread.
  ctx.events = &events;
  ctx.workspace = must(signalyard::app_service::pin_active_workspace(paths));
  ctx.client.config =
      signalyard::wqb::session::make_brain_api_config(brain.base_url(), "https://web.example.test");
  ctx.client.session_manager = std::make_shared<signalyard::wqb::session::BrainSessionManager>();
  ctx.client.session_manager->state.credentials =
      signalyard::wqb::session::BrainCredentials{"bench@example.com", "pw"};
  ctx.status->update(events, [](alphas::QualifiedAlphaCheckStatus& s) { s.is_running = true; });

  alphas::QualifiedAlphaCheckRequest request;
  request.mode = "full";
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  const unsigned threads = alphas::correlation_thread_count();
  std::printf(
      "machine: load average %.1f before the check, %u CPUs usable (of %u), %u correlation "
      "threads\n",
      load[0], signalyard::common::usable_cpu_count(), std::thread::hardware_concurrency(),
      threads);
  // These readings bracket the call as closely as possible. The process figure takes in every
  // thread, the correlation threads included, while RUSAGE_THREAD covers this thread alone, which
  // is the one that runs the task.
  const double cpu_before = cpu_seconds();
  const double main_cpu_before = cpu_seconds(RUSAGE_THREAD);
  const auto start = Clock::now();
  alphas::qualified_alpha_check_task(ctx, request);
  const double total = seconds_since(start);
  const double cpu = cpu_seconds() - cpu_before;
  const double main_cpu = cpu_seconds(RUSAGE_THREAD) - main_cpu_before;
  // Time up to the first target event counts as refresh. Without such an event the refresh equals
  // the total, and the target phase prints as 0 s.
  const double refresh =
      events.target_phase_start
          ? std::chrono::duration<double>(*events.target_phase_start - start).count()
          : total;

  const auto status = ctx.status->snapshot();
  const std::size_t listings = brain.count("GET", "/users/self/alphas");
  const std::size_t logins = brain.count("POST", "/authentication");
  std::size_t others = 0;
  // rfind(prefix, 0) == 0 tests for a leading match, so paths below /authentication count as login
  // too, whereas the listing and the profile must match exactly. Whatever remains is printed, so a
  // missed limit shows its cause.
  for (const auto& r : brain.requests()) {
    // The login: POST /authentication, then the user's profile.
    if (r.path == "/users/self/alphas" || r.path.rfind("/authentication", 0) == 0 ||
        r.path == std::string("/users/") + kUser) {
      continue;
    }
    others += 1;
    std::printf("other request: %s %s\n", r.method.c_str(), r.target.c_str());
  }
  std::printf("status: phase \"%s\", error %s\n", status.phase.c_str(),
              alphas::debug_optional_text(status.last_error).c_str());
  std::printf("submitted: total %llu, processed %llu, cached %llu\n",
              static_cast<unsigned long long>(status.total_submitted_count),
              static_cast<unsigned long long>(status.processed_submitted_count),
              static_cast<unsigned long long>(status.cached_submitted_count));
  std::printf(
      "targets: %llu processed, %llu succeeded, %llu failed, %llu submittable, %llu "
      "blocked\n",
      static_cast<unsigned long long>(status.processed_target_count),
      static_cast<unsigned long long>(status.success_target_count),
      static_cast<unsigned long long>(status.failed_target_count),
      static_cast<unsigned long long>(status.submittable_target_count),
      static_cast<unsigned long long>(status.blocked_target_count));
  std::printf("status events: %zu\n", events.events.load());
  std::printf("refresh (10 pages, 9 pauses of 2 s): %.1f s\n", refresh);
  // Wall time over all pairs: 5 s for 5,000 x 1,000 pairs is 1 us each. The threads share the work
  // and series loading is included, so this is not the cost of a single correlation.
  std::printf(
      "target phase (%d targets x %d peers = %.1f M correlations): %.1f s, %.2f us per "
      "correlation overall\n",
      kTargets, kSubmitted, kTargets * static_cast<double>(kSubmitted) / 1e6, total - refresh,
      (total - refresh) * 1e6 / (kTargets * double(kSubmitted)));
  std::printf("whole check: %.1f s %s, process CPU %.1f s, of it the check's own thread %.1f s\n",
              total, total <= 30 ? "(ok: <= 30 s)" : "(OVER 30 s)", cpu, main_cpu);
  std::printf("listing requests: %zu %s\n", listings, listings == 10 ? "(ok: 10)" : "(NOT 10)");
  std::printf("login requests: %zu (and the profile read after it)\n", logins);
  std::printf("other platform requests: %zu %s\n", others, others == 0 ? "(ok: none)" : "(NOT 0)");

  // What one target costs apart from the platform: its series load (cache read and parse) and
  // one correlation, each timed alone on this machine.
  double corr_us = 0;
  {
    const auto pnl_context = alphas::make_pnl_fetch_context(ctx.workspace, ctx.client, {});
    alphas::PnlSeriesMap series;
    alphas::PnlFailureMap failures;
    // 500 targets are enough for a mean; a smaller run uses all it has. T00000 is the fixed side
    // below, which leaves alone - 1 peers, hence that divisor.
    const int alone = std::min(500, kTargets);
    auto db = must(storage::open_workspace_database(paths));
    const auto load_start = Clock::now();
    for (int i = 0; i < alone; ++i) {
      must(alphas::load_alpha_pnl_series(pnl_context, db, fmt::format("T{:05}", i), series,
                                         failures));
    }
    const double load_ms = seconds_since(load_start) * 1e3 / alone;
    std::vector<const alphas::AlphaPnlSeries*> peers;
    // The pointers are taken only after the last load, so no later insertion into the map can
    // disturb them.
    for (int i = 1; i < alone; ++i) peers.push_back(&series.at(fmt::format("T{:05}", i)));
    const auto& x = series.at("T00000");
    // Adding every result here and printing the sum keeps the compiler from dropping the timed
    // loops as dead code.
    double sink = 0;
    const auto corr_start = Clock::now();
    for (int round = 0; round < 100; ++round) {
      for (const auto* y : peers) sink += alphas::pearson_correlation(x, *y).value_or(0);
    }
    const double pair_us = seconds_since(corr_start) * 1e6 / (100 * (alone - 1));
    // The way the check correlates a target with its pool: summaries made once, cross sums of
    // peers on one calendar side by side.
    alphas::PnlCorrelator correlator;
    // The summaries are kept by reference and pointer while more are made, so this relies on the
    // correlator leaving earlier ones in place and outliving them all.
    const alphas::PnlSeriesSummary& xs = correlator.summary(x);
    std::vector<const alphas::PnlSeriesSummary*> ys;
    for (const auto* y : peers) ys.push_back(&correlator.summary(*y));
    std::vector<std::optional<double>> out(ys.size());
    // The clock starts once the summaries exist, so the figure covers the cross sums alone; `out`
    // holds one result per peer and is reused each round.
    const auto pool_start = Clock::now();
    for (int round = 0; round < 100; ++round) {
      alphas::PnlCorrelator::correlate(xs, ys, out);
      sink += out.back().value_or(0);
    }
    corr_us = seconds_since(pool_start) * 1e6 / (100 * (alone - 1));
    std::printf(
        "alone: one cached series load on a kept connection %.3f ms; one correlation %.2f us "
        "through pearson_correlation, %.2f us as the check runs it [checksum %.3f]\n",
        load_ms, pair_us, corr_us, sink);
  }
  const double pauses = 9 * 2.0;
  // Assumes the threads split the work perfectly and leaves out loading and writing. With 0.8 us a
  // pair and 4 threads, 5 million pairs take 4 s of CPU, 1 s of wall time, for a floor of 19 s.
  const double floor = pauses + kTargets * double(kSubmitted) * corr_us / 1e6 / threads;
  std::printf(
      "floor: %.0f s of listing pauses + %.1f s of correlations on %u threads = %.1f s; the "
      "check %.2fx\n",
      pauses, floor - pauses, threads, floor, total / floor);
  // The reading before the check plus what the check used is the thread's reading at its end: 40 +
  // 6 - 42 at the phase start leaves 4 s.
  std::printf("the check's own thread in the target phase: %.1f s CPU in %.1f s\n",
              main_cpu_before + main_cpu - events.target_phase_thread_cpu, total - refresh);
  std::printf(
      "the check's own thread: %.1f s CPU of %.1f s process CPU (%.2f), busy %.0f %% of "
      "the wall time\n",
      main_cpu, cpu, main_cpu / cpu, 100 * main_cpu / total);
  std::printf("figure check.full_s %.3f\n", total);
  std::printf("figure check.full_over_floor %.3f\n", total / floor);
  std::printf("figure check.main_thread_cpu_share %.3f\n", main_cpu / cpu);

  // The processed count and the empty error keep a check that stopped early from passing on its
  // short time. Succeeded and blocked targets, logins and the ratio to the floor are printed but
  // do not decide the result.
  const bool ok = total <= 30 && listings == 10 && others == 0 &&
                  status.processed_target_count == static_cast<std::uint64_t>(kTargets) &&
                  !status.last_error;
  return signalyard::bench::exit_status(ok);
}
