/*
 * Walks the platform's list of submitted, active alphas page by page and brings the library and
 * the PnL cache up to it. The local flags are read once into a map before the first page; for a
 * listed alpha the map decides whether only its cached series is checked or the alpha is first
 * read and stored. The map is updated after each such store, so it stays current within the run. A
 * stop is noticed between alphas and during pauses, and what was stored before it stays.
 */
#include "app_service/check/qualified_check_refresh.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "app_service/check/pnl_cache.h"
#include "app_service/library/alpha_row_store.h"
#include "storage/busy_retry.h"
#include "storage/database.h"
#include "storage/row_table.h"

namespace signalyard::app_service::alphas {
namespace {

namespace client = wqb::client;

// Serves as both the page limit and the step of the offset; if the two differed, pages would
// overlap or leave alphas out.
constexpr std::uint64_t kSubmittedPageSize = 100;

struct LocalSubmissionFlags {
  bool has_submission_state = false;
  bool is_active = false;
  bool has_pnl_cache = false;
};

using FlagsMap = std::unordered_map<std::string, LocalSubmissionFlags>;

struct SubmissionFlagsRow {
  std::string alpha_id;
  bool has_submission_state = false;
  bool is_active = false;
  bool has_pnl_cache = false;
};

// The column texts turn NULL into an empty string before comparing, so a missing date or status
// reads as false. The status is compared in upper case: "active" counts as active.
const storage::RowTable<SubmissionFlagsRow> kSubmissionFlagsColumns{
    {"a.alpha_id", &SubmissionFlagsRow::alpha_id},
    {"CASE WHEN COALESCE(a.date_submitted, '') <> '' THEN 1 ELSE 0 END AS has_submission_state",
     &SubmissionFlagsRow::has_submission_state},
    {"CASE WHEN UPPER(COALESCE(a.status, '')) = 'ACTIVE' THEN 1 ELSE 0 END AS is_active",
     &SubmissionFlagsRow::is_active},
    {"CASE WHEN c.alpha_id IS NOT NULL THEN 1 ELSE 0 END AS has_pnl_cache",
     &SubmissionFlagsRow::has_pnl_cache}};

// Has to stay below kSubmissionFlagsColumns, since objects at namespace scope in one file are
// initialized in order and this one calls select_list(). The LEFT JOIN keeps alphas without a
// cache row, whose c.alpha_id is then NULL and gives has_pnl_cache 0.
const std::string kSubmissionFlagsSql =
    "SELECT " + kSubmissionFlagsColumns.select_list() +
    " FROM alphas a LEFT JOIN alpha_pnl_series_cache c ON c.alpha_id = a.alpha_id";

common::Result<FlagsMap> read_submission_flags(const storage::StoragePaths& paths) {
  auto db = storage::open_workspace_database(paths);
  if (!db) return tl::unexpected(std::move(db.error()));
  auto stmt = db->prepare(kSubmissionFlagsSql);
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  FlagsMap flags;
  auto read = storage::for_each_row(*stmt, [&](const storage::Statement& row) {
    return kSubmissionFlagsColumns.read(row).map([&](SubmissionFlagsRow stored) {
      flags.insert_or_assign(std::move(stored.alpha_id),
                             LocalSubmissionFlags{stored.has_submission_state, stored.is_active,
                                                  stored.has_pnl_cache});
    });
  });
  if (!read) return tl::unexpected(std::move(read.error()));
  return flags;
}

// The offset counts alphas, not pages: the third page starts at 200.
client::AlphaListQuery submitted_page_query(std::uint64_t offset) {
  client::AlphaListQuery query;
  query.limit = kSubmittedPageSize;
  query.offset = offset;
  query.stage = "OS";
  query.order = "-dateSubmitted";
  query.status = "ACTIVE";
  query.hidden = false;
  return query;
}

}  // namespace

common::Status ensure_submitted_pnl_cached(const PnlFetchContext& pnl,
                                           storage::WorkspaceAccess workspace,
                                           const std::string& alpha_id) {
  auto db = workspace.connection();
  if (!db) return tl::unexpected(std::move(db.error()));
  // Stays false both for a missing series and for one without dates, so the two lead to the same
  // fetch below.
  bool any_date = false;
  auto cached = visit_cached_pnl_series(**db, alpha_id, [&](std::string_view date, double) {
    auto parsed = parse_pnl_date(date);
    // A date such as 2024-02-30 ends the call with an error here, before any fetch could replace
    // the cached series.
    if (!parsed) return common::Status(tl::unexpected(std::move(parsed.error())));
    any_date = true;
    return common::Status();
  });
  if (!cached) return tl::unexpected(std::move(cached.error()));
  if (any_date) return {};
  auto series = fetch_alpha_pnl_series(pnl, alpha_id);
  if (!series) return tl::unexpected(std::move(series.error()));
  const auto rows = pnl_series_to_rows(*series);
  // Only the write is repeated while the database is busy; the fetched rows are kept, so a retry
  // costs no second platform request.
  return storage::BusyRetry{.stop = pnl.stop}.run(
      [&] { return write_cached_pnl_series(**db, alpha_id, rows, *pnl.clock); });
}

common::Status refresh_submitted_alphas(const QualifiedCheckContext& ctx,
                                        const PnlFetchContext& pnl) {
  const storage::StoragePaths& paths = ctx.workspace.storage;
  auto flags = read_submission_flags(paths);
  if (!flags) return tl::unexpected(std::move(flags.error()));
  // One connection for the cache checks of every listed alpha.
  storage::WorkspaceAccess kept(paths);
  const auto ensure_cached = [&](const std::string& id) -> common::Status {
    auto db = kept.connection();
    if (!db) return tl::unexpected(std::move(db.error()));
    return ensure_submitted_pnl_cached(pnl, **db, id);
  };

  for (std::uint64_t offset = 0;;) {
    auto page = list_alpha_page_repeating(ctx, submitted_page_query(offset));
    if (!page) return tl::unexpected(std::move(page.error()));
    // A negative count becomes 0. Cast directly, -1 would turn into a huge unsigned total that the
    // offset would never reach in practice.
    const std::uint64_t total = page->count > 0 ? static_cast<std::uint64_t>(page->count) : 0;
    ctx.publish([&](QualifiedAlphaCheckStatus& s) { s.total_submitted_count = total; });
    // An empty page ends the walk even when the count promises more, as when the list shrinks
    // while it is being paged. The total has been published by then, so an empty list still
    // reports its 0.
    if (page->results.empty()) return {};

    for (const client::AlphaListEntry& entry : page->results) {
      // Tested per alpha because the short path below has no pause; a page of known alphas would
      // otherwise not look at the stop here.
      if (ctx.stopped()) return QualifiedCheckContext::stop_error();
      ctx.publish([&](QualifiedAlphaCheckStatus& s) {
        s.phase = fmt::format("正在同步已提交 Alpha {}", entry.id);
      });
      const auto known = flags->find(entry.id);
      // Both flags are needed: a row with a submission date but another status is read again,
      // which refreshes its stored status.
      if (known != flags->end() && known->second.has_submission_state && known->second.is_active) {
        if (auto st = ensure_cached(entry.id); !st) return st;
        // The flag dates from before ensure_cached, so a series fetched just now for an alpha
        // without a cache row is not counted as cached.
        const bool cached = known->second.has_pnl_cache;
        ctx.publish([&](QualifiedAlphaCheckStatus& s) {
          s.processed_submitted_count += 1;
          if (cached) s.cached_submitted_count += 1;
        });
        continue;
      }
      auto alpha = fetch_alpha_repeating(ctx, entry.id);
      if (!alpha) return tl::unexpected(std::move(alpha.error()));
      // The row is stored before its series is fetched. If the fetch then fails, the alpha is
      // kept, and a later run that finds it submitted and active needs only the series.
      if (auto st = storage::BusyRetry{.stop = ctx.stop}.run(
              [&] { return upsert_alpha_row(paths, *alpha); });
          !st) {
        return st;
      }
      if (auto st = ensure_cached(entry.id); !st) return st;
      // New submissions can shift the pages and list an alpha twice; the second time it takes the
      // short path and is not read again.
      flags->insert_or_assign(entry.id, LocalSubmissionFlags{true, true, true});
      ctx.publish([](QualifiedAlphaCheckStatus& s) { s.processed_submitted_count += 1; });
      if (!ctx.pause(ctx.pacing.detail_pause)) return QualifiedCheckContext::stop_error();
    }

    offset += kSubmittedPageSize;
    // With a total of 250 the offsets are 0, 100 and 200, and 300 ends the walk. A total of
    // exactly 200 ends after the second page, with neither a pause nor a request for an empty
    // third one.
    if (offset >= total) return {};
    if (!ctx.pause(ctx.pacing.page_pause)) return QualifiedCheckContext::stop_error();
  }
}

}  // namespace signalyard::app_service::alphas
