// Filtered, sorted and paged reads of the local alpha library, and the category rules that
// define "qualified", "failed", "submitted" and "submittable" for the whole program.
//
//   auto query = read_local_alpha_list_query(args["query"]);
//   auto db = storage::open_workspace_database(paths);
//   auto page = list_local_alphas(*db, *query);   // {"total", "items"} via json::to_value
//
// Callers that select alphas themselves (the qualified-alpha check) build the same clauses:
//   const LocalAlphaWhere where = build_local_alpha_where(query);
//   sql = "SELECT alpha_id FROM alphas " + where.clause + " " + local_alpha_order_by(query);
//   bind_sql_values(statement, where.values);
// and may append " AND ..." to a clause that is not empty.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"
#include "storage/sqlite.h"

namespace signalyard::app_service::alphas {

namespace json = common::json;

// For LIKE ... ESCAPE '\': every backslash doubled, then "%" and "_" each preceded by a
// backslash, so the text matches itself literally.
std::string escape_like_pattern(std::string_view text);

// The filter of local alpha lists (and of the qualified-alpha check's targets). Every field
// is optional; texts are trimmed of Unicode white space and count as absent when empty.
struct LocalAlphaListQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> category;  // qualified, submitted, submittable, failed; else none
  std::optional<std::string> keyword;   // in alpha id, name or tag
  std::optional<std::string> dataset_id;
  std::optional<std::string> region;
  std::optional<std::string> step_name;
  std::optional<std::string> grade;
  std::optional<std::string> color;
  std::optional<std::string> date_created_gte;  // compared with the first 10 characters
  std::optional<std::string> date_created_lte;
  std::optional<double> sharpe_gte;
  std::optional<double> fitness_gte;
  std::optional<double> self_correlation_lte;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_order;  // "ascending", anything else descending

  friend bool operator==(const LocalAlphaListQuery&, const LocalAlphaListQuery&) = default;
};

inline auto json_record(json::Tag<LocalAlphaListQuery>) {
  using R = LocalAlphaListQuery;
  return json::record<R>(
      "LocalAlphaListQuery", json::field("limit", &R::limit), json::field("offset", &R::offset),
      json::field("category", &R::category), json::field("keyword", &R::keyword),
      json::field("datasetId", &R::dataset_id), json::field("region", &R::region),
      json::field("stepName", &R::step_name), json::field("grade", &R::grade),
      json::field("color", &R::color), json::field("dateCreatedGte", &R::date_created_gte),
      json::field("dateCreatedLte", &R::date_created_lte), json::field("sharpeGte", &R::sharpe_gte),
      json::field("fitnessGte", &R::fitness_gte),
      json::field("selfCorrelationLte", &R::self_correlation_lte),
      json::field("sortBy", &R::sort_by), json::field("sortOrder", &R::sort_order));
}

// By key (missing and null are absent, unknown keys skipped) or as an array of exactly the
// sixteen values in table order. limit and offset must be non-negative integers.
common::Result<LocalAlphaListQuery> read_local_alpha_list_query(const nlohmann::json& value);

// One bound value.
using SqlValue = std::variant<std::string, double, std::int64_t>;

struct LocalAlphaWhere {
  std::string clause;            // "" or "WHERE " and the conditions joined with " AND "
  std::vector<SqlValue> values;  // in placeholder order
};

// The qualification rule in SQL over one `alphas` row: in-sample (else primary, else 0)
// Sharpe and fitness at least the first two operands, the turnover percent (a turnover of at
// most 1 counts times 100, none counts 0) within the next two, and not `failed_checks` (the
// test for a stored in-sample check other than SELF_CORRELATION with result FAIL). The
// operands are SQL text: "?" placeholders (the list binds 1.25, 1.0, 1.0, 70.0) or literals
// (the statistics).
std::string qualified_condition_sql(std::string_view min_sharpe, std::string_view min_fitness,
                                    std::string_view min_turnover_percent,
                                    std::string_view max_turnover_percent,
                                    std::string_view failed_checks);

// The turnover percent of one `alphas` row as an SQL expression.
extern const char* const kTurnoverPercentSql;

// The test that a row's stored in-sample checks hold a failure other than SELF_CORRELATION
// (exact comparisons), over the stored JSON list.
extern const char* const kFailedNonSelfCorrelationCheckSql;

LocalAlphaWhere build_local_alpha_where(const LocalAlphaListQuery& query);

// "ORDER BY {column} {ASC|DESC}, COALESCE(date_created, '') DESC, alpha_id DESC"; the column
// comes from a fixed map of sort keys (date_created for anything else).
std::string local_alpha_order_by(const LocalAlphaListQuery& query);

// Binds the values to ?first, ?first+1, ...
common::Status bind_sql_values(storage::Statement& statement, const std::vector<SqlValue>& values,
                               int first = 1);

// One row of a list page.
struct LocalAlphaListItem {
  std::string alpha_id;
  std::optional<std::string> name;
  std::string expression;
  std::optional<std::string> grade;
  std::optional<std::string> color;
  std::optional<std::string> tag;
  std::optional<std::string> region;
  std::optional<std::string> universe;
  std::optional<std::int32_t> delay;
  std::optional<std::string> neutralization;
  std::optional<double> sharpe;
  std::optional<double> fitness;
  std::optional<double> returns;
  std::optional<double> turnover;
  std::optional<double> self_correlation;
  bool submission_override = false;
  std::optional<std::string> submission_override_reason;
  std::optional<std::string> status;
  std::optional<std::string> date_created;
  std::optional<std::string> date_submitted;
};

inline auto json_record(json::Tag<LocalAlphaListItem>) {
  using R = LocalAlphaListItem;
  return json::record<R>(
      "LocalAlphaListItem", json::field("alphaId", &R::alpha_id), json::field("name", &R::name),
      json::field("expression", &R::expression), json::field("grade", &R::grade),
      json::field("color", &R::color), json::field("tag", &R::tag),
      json::field("region", &R::region), json::field("universe", &R::universe),
      json::field("delay", &R::delay), json::field("neutralization", &R::neutralization),
      json::field("sharpe", &R::sharpe), json::field("fitness", &R::fitness),
      json::field("returns", &R::returns), json::field("turnover", &R::turnover),
      json::field("selfCorrelation", &R::self_correlation),
      json::field("submissionOverride", &R::submission_override),
      json::field("submissionOverrideReason", &R::submission_override_reason),
      json::field("status", &R::status), json::field("dateCreated", &R::date_created),
      json::field("dateSubmitted", &R::date_submitted));
}

struct LocalAlphaListResponse {
  std::uint64_t total = 0;
  std::vector<LocalAlphaListItem> items;
};

inline auto json_record(json::Tag<LocalAlphaListResponse>) {
  using R = LocalAlphaListResponse;
  return json::record<R>("LocalAlphaListResponse", json::field("total", &R::total),
                         json::field("items", &R::items));
}

// Page size of a query: 50 when absent, 1 for 0, at most 500.
std::int64_t local_alpha_page_size(const LocalAlphaListQuery& query);

// The count of matching rows and one page of them, on an open workspace connection (two
// reads, no transaction). Errors are the database's, unchanged; no partial page.
common::Result<LocalAlphaListResponse> list_local_alphas(storage::Connection& db,
                                                         const LocalAlphaListQuery& query);

}  // namespace signalyard::app_service::alphas
