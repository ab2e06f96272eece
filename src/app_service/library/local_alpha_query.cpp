/*
 * Turns an optional-field query into SQL over the alphas table and runs it twice, once for the
 * total and once for a page of rows. The WHERE builder collects conditions with "?" placeholders
 * and, beside them, the values in the same order; both statements reuse that one pair, so the
 * total and the page share a filter. LIMIT and OFFSET are bound after the filter values. Query
 * text reaches the SQL only as bound values or by choosing among fixed conditions and column
 * names.
 */
#include "app_service/library/local_alpha_query.h"

#include <locale.h>
#include <wctype.h>

#include <utility>

#include "app_service/library/qualification.h"
#include "common/ascii.h"
#include "common/json/reader.h"
#include "common/unicode.h"
#include "storage/row_table.h"
#include "storage/workspace_stats_indexes.h"

namespace signalyard::app_service::alphas {
namespace {

// The page's count and its rows, read by name.
const storage::RowTable<LocalAlphaListResponse> kLocalAlphaTotalColumns{
    {"COUNT(1)", &LocalAlphaListResponse::total},
};

// Both the SELECT list and the row reader come from this table, so a column added here is selected
// and stored together.
const storage::RowTable<LocalAlphaListItem> kLocalAlphaItemColumns{
    {"alpha_id", &LocalAlphaListItem::alpha_id},
    {"name", &LocalAlphaListItem::name},
    {"expression", &LocalAlphaListItem::expression},
    {"grade", &LocalAlphaListItem::grade},
    {"color", &LocalAlphaListItem::color},
    {"tag", &LocalAlphaListItem::tag},
    {"region", &LocalAlphaListItem::region},
    {"universe", &LocalAlphaListItem::universe},
    {"delay", &LocalAlphaListItem::delay},
    {"neutralization", &LocalAlphaListItem::neutralization},
    {"sharpe", &LocalAlphaListItem::sharpe},
    {"fitness", &LocalAlphaListItem::fitness},
    {"returns", &LocalAlphaListItem::returns},
    {"turnover", &LocalAlphaListItem::turnover},
    {"self_correlation", &LocalAlphaListItem::self_correlation},
    {"submission_override", &LocalAlphaListItem::submission_override},
    {"submission_override_reason", &LocalAlphaListItem::submission_override_reason},
    {"status", &LocalAlphaListItem::status},
    {"date_created", &LocalAlphaListItem::date_created},
    {"date_submitted", &LocalAlphaListItem::date_submitted},
};

// The rule with four placeholders, bound by add_qualified_values.
const std::string& qualified_placeholders() {
  // The placeholders stand for minimum Sharpe, minimum fitness, minimum turnover and maximum
  // turnover, in that order. The failed-check test is plain SQL and takes no value.
  static const std::string sql =
      qualified_condition_sql("?", "?", "?", "?", kFailedNonSelfCorrelationCheckSql);
  return sql;
}

void add_qualified_values(std::vector<SqlValue>& values) {
  // Must keep the placeholder order above: all four are doubles, so a swap would bind without
  // error and compare the wrong columns.
  values.insert(values.end(),
                {qualification::kMinSharpe, qualification::kMinFitness,
                 qualification::kMinTurnoverPercent, qualification::kMaxTurnoverPercent});
}

// A text filter trimmed of Unicode white space; none when nothing is left.
std::optional<std::string> text_filter(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = common::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Upper case by the Unicode simple case mapping of the C library's UTF-8 locale (independent
// of the process locale); bytes that are not valid UTF-8 stay as they are.
std::string unicode_upper(std::string_view text) {
  // Created on the first call and kept for the life of the process. newlocale returns a null
  // handle when the locale is not available; characters beyond ASCII are then copied unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const common::Utf8Step step = common::decode_utf8_at(text, pos);
    if (!step.valid) {
      out.append(text.substr(pos, step.length));
    } else if (step.code_point < 0x80) {
      const char c = static_cast<char>(step.code_point);
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    } else if (utf8 != static_cast<locale_t>(0)) {
      // One code point gives one code point, so "é" becomes "É" but nothing expands to two
      // letters, unlike the full mapping in unicode_case.cpp.
      common::append_utf8(
          out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(step.code_point), utf8)));
    } else {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

}  // namespace

// Applies turnover_percent from qualification.h in SQL: 0.35 gives 35, 1 gives 100 and 1.5 stays
// 1.5. A row with neither column gives 0, which is below the minimum of 1.
const char* const kTurnoverPercentSql =
    "CASE WHEN COALESCE(is_turnover, turnover, 0) <= 1 "
    "THEN COALESCE(is_turnover, turnover, 0) * 100.0 "
    "ELSE COALESCE(is_turnover, turnover, 0) END";

// A NULL list is read as '[]' and so holds no failure. A check without a name is not counted
// either, because comparing NULL with <> is not true.
const char* const kFailedNonSelfCorrelationCheckSql =
    "EXISTS (SELECT 1 FROM json_each(COALESCE(is_checks_json, '[]')) WHERE "
    "json_extract(json_each.value, '$.name') <> 'SELF_CORRELATION' AND "
    "json_extract(json_each.value, '$.result') = 'FAIL')";

// The terms are joined by AND with no outer parentheses, so a caller that negates the rule or
// combines it with OR must add them. Missing numbers count as 0 and EXISTS is never NULL, so with
// non-NULL operands the result is plainly true or false and its NOT is the exact complement.
std::string qualified_condition_sql(std::string_view min_sharpe, std::string_view min_fitness,
                                    std::string_view min_turnover_percent,
                                    std::string_view max_turnover_percent,
                                    std::string_view failed_checks) {
  std::string sql = "COALESCE(is_sharpe, sharpe, 0) >= ";
  sql += min_sharpe;
  sql += " AND COALESCE(is_fitness, fitness, 0) >= ";
  sql += min_fitness;
  sql += " AND (";
  sql += kTurnoverPercentSql;
  sql += ") >= ";
  sql += min_turnover_percent;
  sql += " AND (";
  sql += kTurnoverPercentSql;
  sql += ") <= ";
  sql += max_turnover_percent;
  // NOT binds tighter than AND, so failed_checks must be a single term such as EXISTS (...).
  sql += " AND NOT ";
  sql += failed_checks;
  return sql;
}

std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // One pass over the input, so added backslashes are not escaped again: a_b% becomes a\_b\%.
    // Going byte by byte is fine for UTF-8, as these three characters never occur inside a
    // multi-byte sequence.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

common::Result<LocalAlphaListQuery> read_local_alpha_list_query(const nlohmann::json& value) {
  return json::read_value<LocalAlphaListQuery>(value);
}

// Each filter adds its condition and its values in the same step; separating the two would shift
// every later placeholder.
LocalAlphaWhere build_local_alpha_where(const LocalAlphaListQuery& query) {
  std::vector<std::string> conditions;
  LocalAlphaWhere where;
  auto& values = where.values;

  if (auto keyword = text_filter(query.keyword)) {
    conditions.emplace_back(
        "(alpha_id LIKE ? ESCAPE '\\' OR COALESCE(name, '') LIKE ? ESCAPE '\\' OR "
        "COALESCE(tag, '') LIKE ? ESCAPE '\\')");
    // The keyword may stand anywhere in the column: x_1 gives %x\_1%. The pattern is bound three
    // times, once per column.
    const std::string pattern = "%" + escape_like_pattern(*keyword) + "%";
    values.insert(values.end(), {pattern, pattern, pattern});
  }
  if (auto category = text_filter(query.category)) {
    // An unknown category adds no condition, so the list is then not narrowed by category.
    const std::string name = common::ascii_lowercase(*category);
    if (name == "qualified") {
      conditions.push_back("COALESCE(date_submitted, '') = '' AND (" + qualified_placeholders() +
                           ")");
      add_qualified_values(values);
    } else if (name == "failed") {
      // The parentheses make NOT cover the whole rule and not just its Sharpe term. Unsubmitted
      // rows without metrics land here, since 0 is below 1.25.
      conditions.push_back("COALESCE(date_submitted, '') = '' AND NOT (" +
                           qualified_placeholders() + ")");
      add_qualified_values(values);
    } else if (name == "submitted") {
      conditions.emplace_back("COALESCE(date_submitted, '') <> ''");
    } else if (name == "submittable") {
      // The override replaces only the self-correlation test; the row must still qualify. The
      // outer parentheses keep the OR from splitting the AND chain.
      conditions.push_back("COALESCE(date_submitted, '') = '' AND (" + qualified_placeholders() +
                           ") AND ((self_correlation IS NOT NULL AND self_correlation < ?) OR "
                           "submission_override = 1)");
      add_qualified_values(values);
      // The fifth value, after the four thresholds, as its placeholder comes last.
      values.emplace_back(storage::kSelfCorrelationLimit);
    }
  }
  if (auto dataset = text_filter(query.dataset_id)) {
    conditions.emplace_back("COALESCE(tag, '') LIKE ? ESCAPE '\\'");
    // The tag must start with the dataset and a literal underscore: ds1 gives ds1\_%, which
    // matches ds1_x but not ds12_x.
    values.emplace_back(escape_like_pattern(*dataset) + "\\_%");
  }
  if (auto region = text_filter(query.region)) {
    conditions.emplace_back("UPPER(COALESCE(region, '')) = ?");
    values.emplace_back(unicode_upper(*region));
  }
  if (auto step = text_filter(query.step_name)) {
    conditions.emplace_back("COALESCE(tag, '') LIKE ? ESCAPE '\\'");
    // The tag must end with an underscore and the step. Together with a dataset filter one
    // underscore can serve both: ds1_x matches dataset ds1 and step x.
    values.emplace_back("%\\_" + escape_like_pattern(*step));
  }
  if (auto color = text_filter(query.color)) {
    conditions.emplace_back("UPPER(COALESCE(color, '')) = ?");
    values.emplace_back(unicode_upper(*color));
  }
  if (auto from = text_filter(query.date_created_gte)) {
    // Compared as text, which follows time order for year-month-day dates. A row without a date
    // compares as '' and falls below the bound.
    conditions.emplace_back("substr(COALESCE(date_created, ''), 1, 10) >= ?");
    values.emplace_back(std::move(*from));
  }
  if (auto to = text_filter(query.date_created_lte)) {
    // Cutting off the time lets the whole last day in. A row without a date compares as '' and
    // passes this bound.
    conditions.emplace_back("substr(COALESCE(date_created, ''), 1, 10) <= ?");
    values.emplace_back(std::move(*to));
  }
  if (auto grade = text_filter(query.grade)) {
    conditions.emplace_back("UPPER(COALESCE(grade, '')) = ?");
    values.emplace_back(unicode_upper(*grade));
  }
  if (query.sharpe_gte) {
    // The test above is for presence, so a bound of 0 is still applied. A row without Sharpe
    // counts as 0 and passes a bound of 0 or less.
    conditions.emplace_back("COALESCE(sharpe, 0) >= ?");
    values.emplace_back(*query.sharpe_gte);
  }
  if (query.fitness_gte) {
    conditions.emplace_back("COALESCE(fitness, 0) >= ?");
    values.emplace_back(*query.fitness_gte);
  }
  if (query.self_correlation_lte) {
    // Rows without a self-correlation are left out, not counted as 0.
    conditions.emplace_back("self_correlation IS NOT NULL AND self_correlation <= ?");
    values.emplace_back(*query.self_correlation_lte);
  }

  // Conditions are joined as they stand, so one that contains OR must bring its own parentheses.
  // Without filters the clause stays empty.
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    where.clause += i == 0 ? "WHERE " : " AND ";
    where.clause += conditions[i];
  }
  return where;
}

std::string local_alpha_order_by(const LocalAlphaListQuery& query) {
  const std::string key =
      query.sort_by ? std::string(common::trim_white_space(*query.sort_by)) : std::string();
  const char* column = "date_created";
  // A column name cannot be a bound value, so the key only selects one of these literals. Matching
  // is case-sensitive.
  if (key == "sharpe") {
    column = "sharpe";
  } else if (key == "fitness") {
    column = "fitness";
  } else if (key == "returns") {
    column = "returns";
  } else if (key == "turnover") {
    column = "turnover";
  } else if (key == "selfCorrelation" || key == "self_correlation") {
    column = "self_correlation";
  }
  const bool ascending =
      query.sort_order && common::trim_white_space(*query.sort_order) == "ascending";
  // The date and then alpha_id settle ties, so rows with equal sort values keep a steady order
  // across pages.
  return std::string("ORDER BY ") + column + (ascending ? " ASC" : " DESC") +
         ", COALESCE(date_created, '') DESC, alpha_id DESC";
}

common::Status bind_sql_values(storage::Statement& statement, const std::vector<SqlValue>& values,
                               int first) {
  int index = first;
  for (const auto& value : values) {
    // The visitor picks the bind overload for the type held. The first failure ends the loop and
    // is returned.
    auto status = std::visit([&](const auto& v) { return statement.bind(index, v); }, value);
    if (!status) return status;
    ++index;
  }
  return {};
}

std::int64_t local_alpha_page_size(const LocalAlphaListQuery& query) {
  if (!query.limit) return 50;
  if (*query.limit == 0) return 1;
  // Capped before the cast: a huge unsigned value could otherwise turn negative, which SQLite
  // takes as no limit.
  if (*query.limit > 500) return 500;
  return static_cast<std::int64_t>(*query.limit);
}

common::Result<LocalAlphaListResponse> list_local_alphas(storage::Connection& db,
                                                         const LocalAlphaListQuery& query) {
  const LocalAlphaWhere where = build_local_alpha_where(query);
  LocalAlphaListResponse response;
  {
    auto count = db.prepare("SELECT " + kLocalAlphaTotalColumns.select_list() + " FROM alphas " +
                            where.clause);
    if (!count) return tl::unexpected(std::move(count.error()));
    if (auto st = bind_sql_values(*count, where.values); !st) return tl::unexpected(st.error());
    // COUNT without GROUP BY yields one row even when nothing matches, so only an error needs
    // checking.
    auto row = count->step();
    if (!row) return tl::unexpected(std::move(row.error()));
    if (auto st = kLocalAlphaTotalColumns.read_into(*count, response); !st) {
      return tl::unexpected(st.error());
    }
  }

  auto list = db.prepare("SELECT " + kLocalAlphaItemColumns.select_list() + " FROM alphas " +
                         where.clause + " " + local_alpha_order_by(query) + " LIMIT ? OFFSET ?");
  if (!list) return tl::unexpected(std::move(list.error()));
  if (auto st = bind_sql_values(*list, where.values); !st) return tl::unexpected(st.error());
  // Paging placeholders follow the filter's: the submittable category alone binds five values, so
  // LIMIT is 6 and OFFSET is 7.
  const int paging = static_cast<int>(where.values.size()) + 1;
  if (auto st = list->bind(paging, local_alpha_page_size(query)); !st) {
    return tl::unexpected(st.error());
  }
  if (auto st = list->bind(paging + 1, query.offset.value_or(0)); !st) {
    return tl::unexpected(st.error());
  }
  // A row is appended only when it was read successfully; otherwise its error is passed on through
  // map.
  auto read = storage::for_each_row(*list, [&](const storage::Statement& row) {
    return kLocalAlphaItemColumns.read(row).map(
        [&](LocalAlphaListItem item) { response.items.push_back(std::move(item)); });
  });
  if (!read) return tl::unexpected(std::move(read.error()));
  return response;
}

}  // namespace signalyard::app_service::alphas
