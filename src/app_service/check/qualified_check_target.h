// One target of the qualified-alpha check: the correlations of its daily PnL with the PnL of
// every submitted, active alpha of its region (its peers), most correlated first.
//
//   QualifiedCheckMaps maps;                       // one set per check run, empty at its start
//   PnlFetchContext pnl = ...;                     // one per run as well (its pacer)
//   for (const auto& id : targets) {
//     auto outcome = evaluate_target_self_correlation(db, id, pnl, maps, read_alpha);
//     if (!outcome) ... the target failed: outcome.error().message() is its text
//   }
//
// The maps make a run read each target's region once (at most one GET /alphas/{id} when the
// library has none), query each region's pool once, and load each series once; a target whose
// region could not be found fails again without reading anything. A peer that cannot be loaded
// or correlated is left out silently; only the target's own problems fail the call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_service/check/pnl_correlation.h"
#include "common/error.h"
#include "storage/database.h"
#include "storage/storage_paths.h"
#include "wqb/client/alpha_item.h"

namespace signalyard::app_service::alphas {

inline constexpr const char* kTargetWithoutRegionText = "目标 alpha 缺少 region，无法选择 peer 池";
inline constexpr const char* kTargetSeriesEmptyText = "目标 alpha 的 pnl 序列为空，无法计算自相关";

// One submitted, active alpha of a region, in pool order (latest submission first).
struct PeerCandidate {
  std::string alpha_id;
  std::optional<std::string> name;
};

struct PeerCorrelation {
  std::string alpha_id;
  std::optional<std::string> name;
  double correlation = 0;
};

struct SelfCorrelationOutcome {
  std::optional<double> highest_correlation;  // the first peer's; none exactly without peers
  std::vector<PeerCorrelation> peers;         // highest first; equal ones keep pool order
};

// Correlation threads beyond this many gained nothing: the series are read from memory.
inline constexpr unsigned kMaxCorrelationThreads = 4;

// How many threads (the caller's included) correlate a large pool: one per CPU this process may
// use (its affinity, common::usable_cpu_count), at most kMaxCorrelationThreads.
unsigned correlation_thread_count();

// A few threads that live for one check run and share out the correlations of a large pool
// (pure arithmetic over series the run no longer changes). Threads that live for the run keep
// their scratch buffers warm; one thread per call would cost more than it saves.
class CorrelationWorkers {
 public:
  // `threads` counts the caller: 1 starts no thread and runs everything in the caller.
  explicit CorrelationWorkers(unsigned threads);
  ~CorrelationWorkers();
  CorrelationWorkers(const CorrelationWorkers&) = delete;
  CorrelationWorkers& operator=(const CorrelationWorkers&) = delete;

  // Calls `part(begin, end)` over consecutive slices of [0, count) that together cover it once,
  // on every thread, the caller's included, and `side` (when given) once on the first thread
  // that comes for it (a helper before its slices, the caller after its own); returns when all
  // have returned. REQUIRES: one caller at a time.
  void run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& part,
           const std::function<void()>& side = {});

 private:
  struct Round;
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::vector<std::jthread> threads_;
};

// The members of a region's pool whose series are loaded, in pool order, with their summaries.
struct LoadedPeers {
  std::vector<const PeerCandidate*> candidates;
  std::vector<const PnlSeriesSummary*> series;
};

// What one check run remembers between its targets. Keys are exact texts; entries are only
// added or replaced.
struct QualifiedCheckMaps {
  std::map<std::string, wqb::client::BrainAlpha> alpha_details;
  std::map<std::string, std::optional<std::string>> alpha_regions;  // none: the alpha has none
  PnlSeriesMap pnl_series;
  PnlFailureMap pnl_failures;
  std::map<std::string, std::vector<PeerCandidate>> peer_pools;  // by region text as resolved
  // The summaries of the loaded series (kept with them: declared after pnl_series).
  PnlCorrelator correlator;
  // By region text, once every member of the pool has been loaded or has failed for the rest of
  // the run: its loaded members then no longer change, and later targets skip the loads.
  std::map<std::string, LoadedPeers> settled_peers;
  // A target's series read from the cache ahead of its turn (prefetch_target_series).
  struct Prefetched {
    std::string alpha_id;
    AlphaPnlSeries series;
  };
  std::optional<Prefetched> prefetched;
  // Started on the first large pool of the run.
  std::unique_ptr<CorrelationWorkers> workers;
};

// The alpha read the target step makes when the library gives no region (GET /alphas/{id}).
using AlphaReader =
    std::function<common::Result<wqb::client::BrainAlpha>(const std::string& alpha_id)>;

// Database reads and cache writes go through `workspace` (the run's pinned paths, or the
// connection the run lends to all its targets). Errors: kTargetWithoutRegionText,
// kTargetSeriesEmptyText, the database's, the alpha read's and the target's series load's,
// each unchanged. `beside`, when given, runs once when the target gets as far as its
// correlations: on one of the threads while the others correlate, or after the correlations.
// It may change nothing in `maps` but `prefetched` (prefetch_target_series does so).
common::Result<SelfCorrelationOutcome> evaluate_target_self_correlation(
    storage::WorkspaceAccess workspace, const std::string& target_id, const PnlFetchContext& pnl,
    QualifiedCheckMaps& maps, const AlphaReader& read_alpha,
    const std::function<void()>& beside = {});

// Reads the cached series of the target to come next ahead of its turn, for its evaluation to
// take instead of reading the cache table itself (read_cached_pnl_series_ahead). Nothing is
// read when the run already knows the alpha's series or failure; the run's own writes to the
// cache table are of alphas it then knows, so the row read ahead is the row the load would read.
// `workspace` is a connection of its own: this runs beside the target's correlations.
void prefetch_target_series(storage::WorkspaceAccess workspace, const std::string& alpha_id,
                            QualifiedCheckMaps& maps);

// The pool of `region`: submitted (non-empty date), ACTIVE in any case, region equal in upper
// case (full Unicode mapping; "" pools the alphas without region); latest submission first,
// then alpha id descending.
common::Result<std::vector<PeerCandidate>> read_peer_pool(storage::WorkspaceAccess workspace,
                                                          const std::string& region);

}  // namespace signalyard::app_service::alphas
