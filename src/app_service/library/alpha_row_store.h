// The local alpha library's row store: how one platform alpha becomes a row of the workspace
// table `alphas`, and the two writers of such rows.
//
//   auto alpha = wqb::client::fetch_alpha(context, id);
//   if (!alpha) ...;
//   if (auto st = upsert_alpha_row(paths, *alpha); !st) ...;  // one row, one connection
//   upsert_alpha_page(paths, page);                            // many rows, one transaction
//
// Every write replaces all mapped columns of an existing row, `self_correlation` included
// (written as NULL: a re-stored alpha counts as not yet checked). The two override columns
// are not part of the statement, so a new row takes their defaults and an existing row keeps
// them. The stored colour is always the one compute_alpha_color derives, never the
// platform's own `color`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/sqlite.h"
#include "storage/storage_paths.h"
#include "wqb/client/alpha_item.h"

namespace signalyard::app_service::alphas {

using wqb::client::BrainAlpha;

// The values of one stored alpha, in the column order of the upsert statement.
struct AlphaRow {
  std::string alpha_id;
  std::optional<std::string> alpha_type;
  std::optional<std::string> author;
  std::optional<std::string> instrument_type;
  std::optional<std::string> region;
  std::optional<std::string> universe;
  std::optional<std::int64_t> delay;
  std::optional<std::int64_t> decay;
  std::optional<std::string> neutralization;
  std::string expression;  // "" when the alpha has no code
  std::string expression_hash;
  std::optional<std::string> date_created;
  std::optional<std::string> date_submitted;
  std::optional<std::string> date_modified;
  std::optional<std::string> name;
  std::optional<std::string> grade;
  std::string color;
  std::optional<std::string> tag;  // the first tag
  std::optional<std::string> stage;
  std::optional<std::string> status;
  // From the primary block: the first present of is, train, test, prod, os.
  std::optional<double> sharpe;
  std::optional<double> fitness;
  std::optional<std::int64_t> long_count;
  std::optional<std::int64_t> short_count;
  std::optional<double> turnover;  // the platform's unit: at most 1 is a fraction
  std::optional<double> returns;
  std::optional<double> margin;
  std::optional<double> drawdown;
  std::optional<double> os_sharpe;
  std::optional<double> os_fitness;
  std::optional<double> is_sharpe;
  std::optional<double> is_fitness;
  std::optional<std::int64_t> is_long_count;
  std::optional<std::int64_t> is_short_count;
  std::optional<double> is_turnover;
  std::optional<double> is_returns;
  std::optional<double> is_drawdown;
  std::optional<double> is_margin;
  // (self_correlation: always written as NULL)
  std::string tags_json;
  std::string settings_json;
  std::string is_checks_json;  // "null" when the alpha has no in-sample block
  std::optional<std::string> origin;
  std::string last_synced_at;
  // The statistics' stored check test of is_checks_json (storage::failed_checks_sql), taken
  // from the checks themselves: 1 when an in-sample check other than SELF_CORRELATION has the
  // result FAIL (both compared exactly), else 0.
  std::int64_t has_failed_checks = 0;
};

// "PURPLE", "BLUE", "GREEN", "YELLOW" or "RED" from the in-sample block alone: Sharpe, fitness
// and turnover in percent (a turnover of at most 1 counts times 100) against the tiers, a
// failed check other than self_correlation (names and results compared ignoring ASCII case)
// blocking every tier, and a turnover outside 1 % to 70 % blocking all but RED. Missing
// in-sample block or figures give "RED".
std::string compute_alpha_color(const BrainAlpha& alpha);

// The stored settings object: 17 keys in table order, absent values (and a truncation that is
// not finite) as null, compact. Also the "settings" of the alpha detail.
std::string alpha_settings_to_json(const wqb::client::AlphaSettingsDto& settings);

// A check list as a compact array of {"name","result","limit","value","date","message",
// "competitions"}; "[]" for none. Also the check lists of the alpha detail and the
// submission result.
std::string alpha_checks_to_json(const std::vector<wqb::client::AlphaCheckDto>& checks);

// The row of an alpha, stamped with `last_synced_at`.
AlphaRow map_alpha_row(const BrainAlpha& alpha, std::string last_synced_at);

// The upsert statement: the 44 columns of AlphaRow (with self_correlation after is_margin) as
// ?1 to ?44, then has_failed_checks as ?45 (the statistics' stored check test, otherwise
// written a second time by the workspace's triggers, which keep checking it), and
// ON CONFLICT(alpha_id) every other column set to its excluded value.
const std::string& upsert_alpha_sql();

// Binds a row to a statement prepared from upsert_alpha_sql().
common::Status bind_alpha_row(storage::Statement& statement, const AlphaRow& row);

// Writes one alpha into the active workspace: one connection, one statement, no transaction.
// Errors are those of opening the workspace and of the database, without added text; nothing
// is written then.
common::Status upsert_alpha_row(const storage::StoragePaths& paths, const BrainAlpha& alpha);

// The same write on an open connection (the run loop's own).
common::Status upsert_alpha_row(storage::Connection& db, const BrainAlpha& alpha);

// Writes the alphas in order on an open connection: one transaction, the statement prepared
// once, a fresh `last_synced_at` per row. On any error the transaction is rolled back and no
// row of the page is stored.
common::Status write_alpha_page(storage::Connection& db, std::span<const BrainAlpha> alphas);

// The sync's writer of its listing pages: each page is written by write_alpha_page (its own
// transaction, committed before write() returns), all on one connection kept from page to page
// with a page cache of kSyncPageCacheKib. The pages of one sync land in the same index pages of
// the library (most of them at random places), which then stay in that cache instead of being
// read, decrypted and checked again for every page. A kept connection whose file was deleted or
// replaced since it was opened is let go and a fresh one opened; after a failed write too. The
// connection goes back with the writer (the pool closes it, with its large cache).
//
//   AlphaPageWriter writer([&] { return storage::open_encrypted_database(key, db_path); });
//   for (...) if (auto st = writer.write(page); !st) ...;
class AlphaPageWriter {
 public:
  using Opener = std::function<common::Result<storage::Connection>()>;
  explicit AlphaPageWriter(Opener open) : open_(std::move(open)) {}
  common::Status write(std::span<const BrainAlpha> alphas);

 private:
  Opener open_;
  storage::Connection db_;
};

// The writer's page cache in KiB, filled only as far as pages are read: with it, writing into a
// library of 100,000 alphas reads about 2.5 pages per alpha instead of 6 (the default 2 MB
// cache), for about 17 MB, held while the sync runs.
inline constexpr int kSyncPageCacheKib = 16 * 1024;

// write_alpha_page on the active workspace; an empty page returns at once without opening
// the database.
common::Status upsert_alpha_page(const storage::StoragePaths& paths,
                                 std::span<const BrainAlpha> alphas);

// The number of rows in the active workspace's alpha library.
common::Result<std::uint64_t> count_alpha_rows(const storage::StoragePaths& paths);

}  // namespace signalyard::app_service::alphas
