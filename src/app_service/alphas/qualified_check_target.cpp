#include "app_service/alphas/qualified_check_target.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "app_service/unicode_case.h"
#include "storage/database.h"

namespace signalyard::app_service::alphas {
namespace {

constexpr const char* kPeerPoolSql =
    "SELECT alpha_id, name\n"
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
constexpr unsigned kMaxCorrelationThreads = 4;

// pearson_correlation of `target` with each series, in order.
std::vector<std::optional<double>> correlate_all(const AlphaPnlSeries& target,
                                                 const std::vector<const AlphaPnlSeries*>& peers,
                                                 QualifiedCheckMaps& maps) {
  std::vector<std::optional<double>> out(peers.size());
  auto part = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      out[i] = pearson_correlation(target, *peers[i]);
    }
  };
  if (peers.size() < kParallelPeers) {
    part(0, peers.size());
    return out;
  }
  if (!maps.workers) {
    maps.workers = std::make_unique<CorrelationWorkers>(
        std::clamp(std::thread::hardware_concurrency(), 1u, kMaxCorrelationThreads));
  }
  maps.workers->run(peers.size(), part);
  return out;
}

}  // namespace

struct CorrelationWorkers::Shared {
  std::mutex mutex;
  std::condition_variable_any wake;  // its wait also ends on the thread's stop request
  std::condition_variable done;
  std::uint64_t round = 0;  // guarded by mutex
  std::size_t pending = 0;  // workers still in the round; guarded by mutex
  std::size_t count = 0;
  std::size_t chunk = 1;
  const std::function<void(std::size_t, std::size_t)>* part = nullptr;
  std::atomic<std::size_t> next{0};  // the first index nobody has taken yet

  // Takes chunks of the round until none is left. Chunks are handed out as threads come for
  // them, so a thread the machine holds back takes fewer instead of delaying the round.
  void work() {
    for (;;) {
      const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
      if (begin >= count) return;
      (*part)(begin, std::min(count, begin + chunk));
    }
  }
};

CorrelationWorkers::CorrelationWorkers(unsigned threads) : shared_(std::make_shared<Shared>()) {
  for (unsigned t = 1; t < std::max(1u, threads); ++t) {
    threads_.emplace_back([shared = shared_](std::stop_token stop) {
      std::uint64_t seen = 0;
      for (;;) {
        std::unique_lock lock(shared->mutex);
        shared->wake.wait(lock, stop, [&] { return shared->round != seen; });
        if (stop.stop_requested()) return;
        seen = shared->round;
        lock.unlock();
        shared->work();
        lock.lock();
        if (--shared->pending == 0) shared->done.notify_one();
      }
    });
  }
}

CorrelationWorkers::~CorrelationWorkers() {
  for (auto& t : threads_) t.request_stop();
  shared_->wake.notify_all();
}  // the jthreads join

void CorrelationWorkers::run(std::size_t count,
                             const std::function<void(std::size_t, std::size_t)>& part) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->count = count;
    // About eight chunks per thread: small enough to even out, large enough to be cheap.
    shared_->chunk = std::max<std::size_t>(1, count / (8 * (threads_.size() + 1)));
    shared_->part = &part;
    shared_->next.store(0, std::memory_order_relaxed);
    shared_->pending = threads_.size();
    shared_->round += 1;
  }
  shared_->wake.notify_all();
  shared_->work();
  std::unique_lock lock(shared_->mutex);
  shared_->done.wait(lock, [&] { return shared_->pending == 0; });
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
  for (;;) {
    auto row = stmt->step();
    if (!row) return tl::unexpected(std::move(row.error()));
    if (!*row) break;
    storage::RowReader r(*stmt);
    PeerCandidate candidate{r.text(0), r.optional_text(1)};
    if (!r.ok()) return tl::unexpected(r.error());
    pool.push_back(std::move(candidate));
  }
  return pool;
}

common::Result<SelfCorrelationOutcome> evaluate_target_self_correlation(
    storage::WorkspaceAccess workspace, const std::string& target_id, const PnlFetchContext& pnl,
    QualifiedCheckMaps& maps, const AlphaReader& read_alpha) {
  auto region = resolve_region(target_id, workspace, maps, read_alpha);
  if (!region) return tl::unexpected(std::move(region.error()));

  // Opened (unless lent) by the region read above, or here for a target already resolved.
  auto db = workspace.connection();
  if (!db) return tl::unexpected(std::move(db.error()));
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
  std::vector<const PeerCandidate*> loaded;
  std::vector<const AlphaPnlSeries*> series;
  for (const PeerCandidate& candidate : pool->second) {
    if (candidate.alpha_id == target_id) continue;
    // A peer's problem never fails the target; a failed load is remembered by the loader.
    auto peer =
        load_alpha_pnl_series(pnl, **db, candidate.alpha_id, maps.pnl_series, maps.pnl_failures);
    if (!peer || peer->get().empty()) continue;
    loaded.push_back(&candidate);
    series.push_back(&peer->get());
  }
  const std::vector<std::optional<double>> correlations =
      correlate_all(target_series, series, maps);

  SelfCorrelationOutcome outcome;
  outcome.peers.reserve(loaded.size());
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (!correlations[i]) continue;
    outcome.peers.push_back({loaded[i]->alpha_id, loaded[i]->name, *correlations[i]});
  }
  std::stable_sort(outcome.peers.begin(), outcome.peers.end(),
                   [](const PeerCorrelation& a, const PeerCorrelation& b) {
                     return a.correlation > b.correlation;
                   });
  if (!outcome.peers.empty()) outcome.highest_correlation = outcome.peers.front().correlation;
  return outcome;
}

}  // namespace signalyard::app_service::alphas
