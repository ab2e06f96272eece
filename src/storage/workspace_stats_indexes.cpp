/*
 * Builds SQL text for the statistics over `alphas` and installs the column, triggers and indexes
 * that rely on it. The same string builders feed the index definitions and the statements that
 * read them, so both sides get identical expressions. The failed-checks flag comes first in the
 * chain: the qualification test reads it, and the flags index and the parameter index both embed
 * that test.
 */
#include "storage/workspace_stats_indexes.h"

#include <fmt/format.h>

#include <utility>

#include "storage/workspace_schema.h"

namespace signalyard::storage {
using common::Status;

namespace {

// failed_checks_sql over a row's stored list; `row` is NEW or the table.
std::string failed_checks_expression(std::string_view row) {
  return failed_checks_sql(fmt::format("{}.is_checks_json", row));
}

// The qualification test of the statistics, as the statistics spell it (thresholds written in);
// the indexes below hold it, so the statements use them only while both texts agree.
constexpr const char* kStatsTurnoverSql =
    "CASE WHEN COALESCE(is_turnover, turnover, 0) <= 1 THEN COALESCE(is_turnover, turnover, 0) "
    "* 100.0 ELSE COALESCE(is_turnover, turnover, 0) END";

// Turnover up to 1 is taken as a fraction and scaled to percent: 0.35 becomes 35.0 and passes,
// 0.005 becomes 0.5 and fails, 45 stays 45. A NULL has_failed_checks makes the whole test NULL or
// 0, so a row with an unreadable check list does not qualify.
std::string stats_qualified_sql() {
  return fmt::format(
      "COALESCE(is_sharpe, sharpe, 0) >= 1.25 AND COALESCE(is_fitness, fitness, 0) >= 1.0 AND "
      "({0}) >= 1.0 AND ({0}) <= 70.0 AND NOT has_failed_checks = 1",
      kStatsTurnoverSql);
}

}  // namespace

// Needs `alphas` to have its other columns already, submission_override included, because the
// flags index names them. The column must precede the triggers and indexes that use it.
Status add_library_statistics_support(Connection& connection) {
  auto names = column_names(connection, "alphas");
  if (!names) return tl::unexpected(names.error());
  // SQLite's ADD COLUMN fails on a name that exists, so this lookup lets later runs pass.
  if (names->count("has_failed_checks") == 0) {
    if (auto st = connection.execute("ALTER TABLE alphas ADD COLUMN has_failed_checks INTEGER");
        !st) {
      return st;
    }
    // The new column starts as NULL, which means an unreadable list; after this pass NULL remains
    // only for lists that are not valid JSON.
    if (auto st = connection.execute("UPDATE alphas SET has_failed_checks = " +
                                     failed_checks_expression("alphas"));
        !st) {
      return st;
    }
  }
  // The flag is written only when the writer left it wrong (the alpha upsert sets it itself).
  const std::string stale_flag =
      "WHEN NEW.has_failed_checks IS NOT (" + failed_checks_expression("NEW") + ") ";
  // This write touches a column the update trigger watches, but the flag then equals the computed
  // value and the WHEN clause stops there. IS NOT compares NULL as a value, where <> would miss a
  // change to or from it.
  const std::string set_flag =
      "BEGIN UPDATE alphas SET has_failed_checks = " + failed_checks_expression("NEW") +
      " WHERE rowid = NEW.rowid; END;";
  // The stage of a tag from its lower-cased suffix, as the parameter statistics group it.
  std::string stage = "CASE";
  for (const char n : {'1', '2', '3'}) {
    // The escape keeps the underscore literal, since LIKE otherwise matches any character there:
    // "ab_2step" and "AB_STEP2" give STEP2, "ab2step" gives OTHER.
    stage += fmt::format(
        " WHEN LOWER(COALESCE(tag, '')) LIKE '%\\_{0}step' ESCAPE '\\' OR "
        "LOWER(COALESCE(tag, '')) LIKE '%\\_step{0}' ESCAPE '\\' THEN 'STEP{0}'",
        n);
  }
  stage += " ELSE 'OTHER' END";
  const std::string qualified = stats_qualified_sql();
  // IF NOT EXISTS looks at the name alone, so a changed trigger body or index expression needs a
  // new name and a drop of the old one; otherwise existing databases keep the former definition.
  return connection.execute(
      "DROP INDEX IF EXISTS idx_alphas_stats_overview;"
      "DROP INDEX IF EXISTS idx_alphas_color_label;"
      "DROP INDEX IF EXISTS idx_alphas_grade_label;"
      "DROP INDEX IF EXISTS idx_alphas_parameters;"
      "DROP TRIGGER IF EXISTS alphas_failed_checks_after_insert;"
      "DROP TRIGGER IF EXISTS alphas_failed_checks_after_update;"
      "CREATE TRIGGER IF NOT EXISTS alphas_failed_checks_on_insert AFTER INSERT ON alphas " +
      stale_flag + set_flag +
      "CREATE TRIGGER IF NOT EXISTS alphas_failed_checks_on_update AFTER UPDATE OF "
      "is_checks_json, has_failed_checks ON alphas " +
      stale_flag + set_flag + "CREATE INDEX IF NOT EXISTS idx_alphas_stats_flags ON alphas(" +
      alpha_stats_group_sql(qualified) +
      ");"
      "CREATE INDEX IF NOT EXISTS idx_alphas_date_created ON alphas(date_created);"
      "CREATE INDEX IF NOT EXISTS idx_alphas_unread_checks ON alphas(alpha_id) WHERE "
      "has_failed_checks IS NULL;"
      "CREATE INDEX IF NOT EXISTS idx_alphas_parameter_groups ON alphas(" +
      stage +
      ", CASE WHEN instr(COALESCE(tag, ''), '_') > 0 THEN substr(COALESCE(tag, ''), 1, "
      "instr(COALESCE(tag, ''), '_') - 1) ELSE 'UNSET' END, UPPER(COALESCE(region, 'UNSET')), "
      "COALESCE(delay, 0), UPPER(COALESCE(universe, 'UNSET')), "
      "UPPER(COALESCE(neutralization, 'UNSET')), CASE WHEN " +
      qualified + " THEN 1 ELSE 0 END);");
}

// A missing list counts as empty and gives 0. The json_valid guard keeps json_each from raising an
// error on malformed text, and the CASE without ELSE then yields NULL.
std::string failed_checks_sql(std::string_view checks_json) {
  const std::string checks = fmt::format("COALESCE({}, '[]')", checks_json);
  // The result first: most checks pass, and the name is then never read.
  return fmt::format(
      "CASE WHEN json_valid({0}) THEN EXISTS (SELECT 1 FROM json_each({0}) WHERE "
      "json_extract(json_each.value, '$.result') = 'FAIL' AND "
      "json_extract(json_each.value, '$.name') <> 'SELF_CORRELATION') END",
      checks);
}

AlphaStatsGroup alpha_stats_group(std::string_view qualified_condition) {
  const std::pair<std::int64_t, std::string> tests[] = {
      {kStatsSubmitted, "COALESCE(date_submitted, '') <> ''"},
      {kStatsQualified, std::string(qualified_condition)},
      {kStatsSelfCorrelationChecked, "self_correlation IS NOT NULL"},
      {kStatsSelfCorrelationBelow,
       fmt::format("self_correlation IS NOT NULL AND self_correlation < {}",
                   kSelfCorrelationLimit)},
      {kStatsSelfCorrelationAtOrAbove,
       fmt::format("self_correlation IS NOT NULL AND self_correlation >= {}",
                   kSelfCorrelationLimit)},
      {kStatsOverride, "COALESCE(submission_override, 0) = 1"},
      {kStatsLowSharpe, "COALESCE(is_sharpe, sharpe, 0) < 1.25"},
      {kStatsLowFitness, "COALESCE(is_fitness, fitness, 0) < 1.0"},
      {kStatsTurnoverOutside, fmt::format("({0}) < 1.0 OR ({0}) > 70.0", kStatsTurnoverSql)},
      {kStatsChecksFailed, "has_failed_checks = 1"},
  };
  std::string flags;
  // Each test adds its own power of two, so the sum acts as a bitwise OR: submitted, qualified and
  // self-correlation 0.5 give 1 + 2 + 4 + 8 = 15; at 0.7 the 8 becomes 16, giving 23.
  for (const auto& [bit, test] : tests) {
    flags +=
        fmt::format("{}CASE WHEN {} THEN {} ELSE 0 END", flags.empty() ? "" : " + ", test, bit);
  }
  return {"UPPER(COALESCE(color, 'UNSET'))", "UPPER(COALESCE(grade, 'UNSET'))", "(" + flags + ")"};
}

// The text goes straight between the parentheses of CREATE INDEX, so it must stay a bare
// comma-separated list without aliases.
std::string alpha_stats_group_sql(std::string_view qualified_condition) {
  const AlphaStatsGroup group = alpha_stats_group(qualified_condition);
  return group.color + ", " + group.grade + ", " + group.flags;
}

}  // namespace signalyard::storage
