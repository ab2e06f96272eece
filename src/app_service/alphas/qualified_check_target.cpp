#include "app_service/alphas/qualified_check_target.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>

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

// Full Unicode case mapping ("ß" becomes "SS"), no language rules.
std::string full_unicode_upper(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The stored region: none for no row or NULL.
common::Result<std::optional<std::string>> read_local_region(const storage::StoragePaths& paths,
                                                             const std::string& alpha_id) {
  auto db = storage::open_workspace_database(paths);
  if (!db) return tl::unexpected(std::move(db.error()));
  auto stmt = db->prepare("SELECT region FROM alphas WHERE alpha_id = ?1");
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(alpha_id); !bound) return tl::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return stmt->optional_text(0);
}

// The region of `target` from the run's memory, the library, or the platform's record.
common::Result<std::string> resolve_region(const std::string& target, const PnlFetchContext& pnl,
                                           QualifiedCheckMaps& maps,
                                           const AlphaReader& read_alpha) {
  if (const auto known = maps.alpha_regions.find(target); known != maps.alpha_regions.end()) {
    if (!known->second) return common::fail(kTargetWithoutRegionText);
    return *known->second;
  }
  auto local = read_local_region(pnl.storage, target);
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

}  // namespace

common::Result<std::vector<PeerCandidate>> read_peer_pool(const storage::StoragePaths& paths,
                                                          const std::string& region) {
  auto db = storage::open_workspace_database(paths);
  if (!db) return tl::unexpected(std::move(db.error()));
  auto stmt = db->prepare(kPeerPoolSql);
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(full_unicode_upper(region)); !bound) {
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
    const std::string& target_id, const PnlFetchContext& pnl, QualifiedCheckMaps& maps,
    const AlphaReader& read_alpha) {
  auto region = resolve_region(target_id, pnl, maps, read_alpha);
  if (!region) return tl::unexpected(std::move(region.error()));

  auto target = load_alpha_pnl_series(pnl, target_id, maps.pnl_series, maps.pnl_failures);
  if (!target) return tl::unexpected(std::move(target.error()));
  const AlphaPnlSeries& target_series = target->get();
  if (target_series.empty()) return common::fail(kTargetSeriesEmptyText);

  auto pool = maps.peer_pools.find(*region);
  if (pool == maps.peer_pools.end()) {
    auto read = read_peer_pool(pnl.storage, *region);
    if (!read) return tl::unexpected(std::move(read.error()));
    pool = maps.peer_pools.insert_or_assign(*region, std::move(*read)).first;
  }

  SelfCorrelationOutcome outcome;
  for (const PeerCandidate& candidate : pool->second) {
    if (candidate.alpha_id == target_id) continue;
    // A peer's problem never fails the target; a failed load is remembered by the loader.
    auto series = load_alpha_pnl_series(pnl, candidate.alpha_id, maps.pnl_series,
                                        maps.pnl_failures);
    if (!series || series->get().empty()) continue;
    const std::optional<double> correlation =
        pearson_correlation(target_series, series->get());
    if (!correlation) continue;
    outcome.peers.push_back({candidate.alpha_id, candidate.name, *correlation});
  }
  std::stable_sort(outcome.peers.begin(), outcome.peers.end(),
                   [](const PeerCorrelation& a, const PeerCorrelation& b) {
                     return a.correlation > b.correlation;
                   });
  if (!outcome.peers.empty()) outcome.highest_correlation = outcome.peers.front().correlation;
  return outcome;
}

}  // namespace signalyard::app_service::alphas
