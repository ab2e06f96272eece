#include "app_service/check/qualified_check_target.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "app_service/library/unicode_case.h"
#include "common/cpu_count.h"
#include "storage/database.h"
#include "storage/row_table.h"

namespace signalyard::app_service::alphas {
namespace {

const storage::RowTable<PeerCandidate> kPeerColumns{{"alpha_id", &PeerCandidate::alpha_id},
                                                    {"name", &PeerCandidate::name}};

const std::string kPeerPoolSql = "SELECT " + kPeerColumns.select_list() +
                                 "\n"
                                 "FROM alphas\n"
                                 "WHERE UPPER(COALESCE(region, '')) = ?\n"
                                 "AND COALESCE(date_submitted, '') <> ''\n"
                                 "AND UPPER(COALESCE(status, '')) = 'ACTIVE'\n"
                                 "ORDER BY COALESCE(date_submitted, '') DESC, alpha_id DESC";

// The region of `target` from the run's memory, the library, or the platform's record.
common::Result<std::string> resolve_region(const std::string& target,
                                           storage::WorkspaceAccess& workspace,
                                           QualifiedCheckMaps& maps,
                                           const AlphaReader& read_alpha) {
  if (const auto known = maps.alpha_regions.find(target); known != maps.alpha_regions.end()) {
    if (!known->second) return common::fail(kTargetWithoutRegionText);
    return *known->second;
  }
  auto db = workspace.connection();
  if (!db) return tl::unexpected(std::move(db.error()));
  // The stored region: none for no row or NULL.
  auto local = storage::query_optional_value<std::string>(
      **db, "SELECT region FROM alphas WHERE alpha_id = ?1", target);
  if (!local) return tl::unexpected(std::move(local.error()));
  if (*local) {
    maps.alpha_regions.insert_or_assign(target, *local);
    return **local;
  }
  auto detail = maps.alpha_details.find(target);
  if (detail == maps.alpha_details.end()) {
    auto alpha = read_alpha(target);
    if (!alpha) return tl::unexpected(std::move(alpha.error()));
    detail = maps.alpha_details.insert_or_assign(target, std::move(*alpha)).first;
  }
  const std::optional<std::string> region = detail->second.settings.region;
  maps.alpha_regions.insert_or_assign(target, region);
  if (!region) return common::fail(kTargetWithoutRegionText);
  return *region;
}

// Below this many peers the threads cost more than they save.
constexpr std::size_t kParallelPeers = 64;

}  // namespace

unsigned correlation_thread_count() {
  return std::clamp(common::usable_cpu_count(), 1u, kMaxCorrelationThreads);
}

namespace {

// pearson_correlation of `target` with each series, in order.
// `beside` runs once, on one of the threads while the others correlate, or after the
// correlations.
std::vector<std::optional<double>> correlate_all(const PnlSeriesSummary& target,
                                                 const std::vector<const PnlSeriesSummary*>& peers,
                                                 QualifiedCheckMaps& maps,
                                                 const std::function<void()>& beside) {
  std::vector<std::optional<double>> out(peers.size());
  auto part = [&](std::size_t begin, std::size_t end) {
    PnlCorrelator::correlate(target, std::span(peers).subspan(begin, end - begin),
                             std::span(out).subspan(begin, end - begin));
  };
  if (peers.size() < kParallelPeers) {
    part(0, peers.size());
    if (beside) beside();
    return out;
  }
  if (!maps.workers) {
    maps.workers = std::make_unique<CorrelationWorkers>(correlation_thread_count());
  }
  maps.workers->run(peers.size(), part, beside);
  return out;
}

// The loaded members of the pool of `region` for `target_id`, loading what the run has not
// settled yet, in pool order; a member's failure is left to the loader's memory. The target
// itself, when a member, stands in the list with its own series (loaded by the caller). The
// list is kept in `maps` once settled, else built in `unsettled`.
const LoadedPeers& load_peers(storage::Connection& db, const std::string& region,
                              const std::vector<PeerCandidate>& pool, const std::string& target_id,
                              const AlphaPnlSeries& target_series, const PnlFetchContext& pnl,
                              QualifiedCheckMaps& maps, LoadedPeers& unsettled) {
  if (const auto settled = maps.settled_peers.find(region); settled != maps.settled_peers.end()) {
    return settled->second;
  }
  LoadedPeers& loaded = unsettled;
  bool settled = true;
  for (const PeerCandidate& candidate : pool) {
    const AlphaPnlSeries* series = &target_series;
    if (candidate.alpha_id != target_id) {
      // A peer's problem never fails the target; a failed load is remembered by the loader.
      auto peer =
          load_alpha_pnl_series(pnl, db, candidate.alpha_id, maps.pnl_series, maps.pnl_failures);
      if (!peer) {
        settled = settled && maps.pnl_failures.contains(candidate.alpha_id);
        continue;
      }
      series = &peer->get();
    }
    if (series->empty()) continue;
    loaded.candidates.push_back(&candidate);
    loaded.series.push_back(&maps.correlator.summary(*series));
  }
  if (!settled) return loaded;
  return maps.settled_peers.insert_or_assign(region, std::move(loaded)).first->second;
}

}  // namespace

// One call of run(): its slices and how far they are. A thread that wakes late for a round
// keeps it alive and finds nothing left to take, so it never calls `part` or `side` after run()
// returned.
struct CorrelationWorkers::Round {
  const std::function<void(std::size_t, std::size_t)>* part = nullptr;
  const std::function<void()>* side = nullptr;  // none: nothing to run beside
  std::size_t count = 0;
  std::size_t chunk = 1;
  std::atomic<std::size_t> next{0};  // the first index nobody has taken yet
  std::atomic<bool> side_taken{false};
  // Indices whose slice has returned, and 1 for the side task once it has returned: the round
  // is over at count + 1.
  std::atomic<std::size_t> finished{0};
};

struct CorrelationWorkers::Shared {
  std::mutex mutex;
  std::condition_variable_any wake;  // its wait also ends on the thread's stop request
  std::condition_variable done;
  std::uint64_t serial = 0;      // rounds started; guarded by mutex
  std::shared_ptr<Round> round;  // the latest; guarded by mutex

  // Counts `n` more as finished, waking the caller when that ends the round.
  void finish(Round& r, std::size_t n) {
    if (r.finished.fetch_add(n, std::memory_order_acq_rel) + n == r.count + 1) {
      std::lock_guard lock(mutex);
      done.notify_all();
    }
  }
  // Runs the side task unless another thread has taken it.
  void side(Round& r) {
    if (r.side_taken.exchange(true, std::memory_order_relaxed)) return;
    if (r.side != nullptr) (*r.side)();
    finish(r, 1);
  }
  // Takes slices of `r` until none is left. Slices are handed out as threads come for them,
  // so a thread the machine holds back (or wakes late) takes fewer instead of delaying the
  // round: the round ends when its slices are done, whoever did them.
  void work(Round& r) {
    for (;;) {
      const std::size_t begin = r.next.fetch_add(r.chunk, std::memory_order_relaxed);
      if (begin >= r.count) return;
      const std::size_t end = std::min(r.count, begin + r.chunk);
      (*r.part)(begin, end);
      finish(r, end - begin);
    }
  }
};

CorrelationWorkers::CorrelationWorkers(unsigned threads) : shared_(std::make_shared<Shared>()) {
  for (unsigned t = 1; t < std::max(1u, threads); ++t) {
    threads_.emplace_back([shared = shared_](std::stop_token stop) {
      std::uint64_t seen = 0;
      for (;;) {
        std::unique_lock lock(shared->mutex);
        shared->wake.wait(lock, stop, [&] { return shared->serial != seen; });
        if (stop.stop_requested()) return;
        seen = shared->serial;
        const std::shared_ptr<Round> round = shared->round;
        lock.unlock();
        shared->side(*round);
        shared->work(*round);
      }
    });
  }
}

CorrelationWorkers::~CorrelationWorkers() {
  for (auto& t : threads_) t.request_stop();
  shared_->wake.notify_all();
}  // the jthreads join

void CorrelationWorkers::run(std::size_t count,
                             const std::function<void(std::size_t, std::size_t)>& part,
                             const std::function<void()>& side) {
  auto round = std::make_shared<Round>();
  round->part = &part;
  round->side = side ? &side : nullptr;
  round->count = count;
  // About eight slices per thread: small enough to even out, large enough to be cheap.
  round->chunk = std::max<std::size_t>(1, count / (8 * (threads_.size() + 1)));
  {
    std::lock_guard lock(shared_->mutex);
    shared_->round = round;
    shared_->serial += 1;
  }
  shared_->wake.notify_all();
  shared_->work(*round);
  shared_->side(*round);
  std::unique_lock lock(shared_->mutex);
  shared_->done.wait(
      lock, [&] { return round->finished.load(std::memory_order_acquire) == round->count + 1; });
}

common::Result<std::vector<PeerCandidate>> read_peer_pool(storage::WorkspaceAccess workspace,
                                                          const std::string& region) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(std::move(db.error()));
  auto stmt = (*db)->prepare(kPeerPoolSql);
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(unicode_upper(region)); !bound) {
    return tl::unexpected(bound.error());
  }
  std::vector<PeerCandidate> pool;
  auto read = storage::for_each_row(*stmt, [&](const storage::Statement& row) {
    return kPeerColumns.read(row).map(
        [&](PeerCandidate candidate) { pool.push_back(std::move(candidate)); });
  });
  if (!read) return tl::unexpected(std::move(read.error()));
  return pool;
}

common::Result<SelfCorrelationOutcome> evaluate_target_self_correlation(
    storage::WorkspaceAccess workspace, const std::string& target_id, const PnlFetchContext& pnl,
    QualifiedCheckMaps& maps, const AlphaReader& read_alpha, const std::function<void()>& beside) {
  auto region = resolve_region(target_id, workspace, maps, read_alpha);
  if (!region) return tl::unexpected(std::move(region.error()));

  // Opened (unless lent) by the region read above, or here for a target already resolved.
  auto db = workspace.connection();
  if (!db) return tl::unexpected(std::move(db.error()));
  // The cache row read ahead stands for the read the load would make now.
  if (maps.prefetched && maps.prefetched->alpha_id == target_id &&
      !maps.pnl_failures.contains(target_id)) {
    maps.pnl_series.try_emplace(target_id, std::move(maps.prefetched->series));
  }
  maps.prefetched.reset();
  auto target = load_alpha_pnl_series(pnl, **db, target_id, maps.pnl_series, maps.pnl_failures);
  if (!target) return tl::unexpected(std::move(target.error()));
  const AlphaPnlSeries& target_series = target->get();
  if (target_series.empty()) return common::fail(kTargetSeriesEmptyText);

  auto pool = maps.peer_pools.find(*region);
  if (pool == maps.peer_pools.end()) {
    auto read = read_peer_pool(**db, *region);
    if (!read) return tl::unexpected(std::move(read.error()));
    pool = maps.peer_pools.insert_or_assign(*region, std::move(*read)).first;
  }

  // The loads run one after the other (they may fetch, paced); the correlations, pure
  // arithmetic over series the run keeps unchanged, are then spread over a few threads.
  LoadedPeers unsettled;
  const LoadedPeers& members =
      load_peers(**db, *region, pool->second, target_id, target_series, pnl, maps, unsettled);
  std::vector<const PeerCandidate*> loaded;
  std::vector<const PnlSeriesSummary*> series;
  loaded.reserve(members.candidates.size());
  series.reserve(members.candidates.size());
  for (std::size_t i = 0; i < members.candidates.size(); ++i) {
    if (members.candidates[i]->alpha_id == target_id) continue;
    loaded.push_back(members.candidates[i]);
    series.push_back(members.series[i]);
  }
  const std::vector<std::optional<double>> correlations =
      correlate_all(maps.correlator.summary(target_series), series, maps, beside);

  // Ordered as (correlation, pool position) pairs, highest first; equal ones keep pool order.
  std::vector<std::pair<double, std::size_t>> order;
  order.reserve(loaded.size());
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (correlations[i]) order.emplace_back(*correlations[i], i);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  });
  SelfCorrelationOutcome outcome;
  outcome.peers.reserve(order.size());
  for (const auto& [correlation, i] : order) {
    outcome.peers.push_back({loaded[i]->alpha_id, loaded[i]->name, correlation});
  }
  if (!outcome.peers.empty()) outcome.highest_correlation = outcome.peers.front().correlation;
  return outcome;
}

void prefetch_target_series(storage::WorkspaceAccess workspace, const std::string& alpha_id,
                            QualifiedCheckMaps& maps) {
  maps.prefetched.reset();
  if (maps.pnl_series.contains(alpha_id) || maps.pnl_failures.contains(alpha_id)) return;
  if (auto series = read_cached_pnl_series_ahead(std::move(workspace), alpha_id)) {
    maps.prefetched = QualifiedCheckMaps::Prefetched{alpha_id, std::move(*series)};
  }
}

}  // namespace signalyard::app_service::alphas
