/*
 * Runs list queries against one small library of alphas made to show the filter and sort rules,
 * then checks the pieces of SQL by themselves. A query starts as JSON, is read into a query struct
 * and comes back as a page of items with a total. The database is built once for the whole suite
 * and shared, so tests must leave the rows as they found them; the one that changes some does so
 * inside a savepoint. Expected ids, counts and positions depend on the rows and their order in
 * library().
 */
#include "app_service/library/local_alpha_query.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "support/database.h"

namespace signalyard::app_service::alphas {
namespace {

using testing::must;

// Columns of a row qualified by in-sample figures.
constexpr const char* kQualified = "is_sharpe=1.5, is_fitness=1.2, is_turnover=0.3";

struct Row {
  const char* id;
  std::string sets;  // SQL assignments applied after the row is inserted
};

// About 30 alphas, each showing one rule.
const std::vector<Row>& library() {
  // Values sit on the edges of the rules. q01 has the lowest figures that still qualify, q02 and
  // q03 have turnovers of 70.5 % and 100 %, q08 has only un-prefixed figures, which then count,
  // and q10 fails because the in-sample 1.0 goes before the un-prefixed 2.0. A new row can change
  // the expected lists and counts below.
  static const std::vector<Row> rows = {
      {"q01", "is_sharpe=1.25, is_fitness=1.0, is_turnover=0.01"},
      {"q02", "is_sharpe=1.5, is_fitness=1.2, is_turnover=0.705"},
      {"q03", "is_sharpe=1.5, is_fitness=1.2, is_turnover=1.0"},
      {"q04",
       std::string(kQualified) + R"(, is_checks_json='[{"name":"LOW_SHARPE","result":"FAIL"}]')"},
      {"q05", std::string(kQualified) +
                  R"(, is_checks_json='[{"name":"SELF_CORRELATION","result":"FAIL"}]')"},
      {"q06", std::string(kQualified) +
                  R"(, is_checks_json='[{"name":"self_correlation","result":"FAIL"}]')"},
      {"q07",
       std::string(kQualified) + R"(, is_checks_json='[{"name":"LOW_SHARPE","result":"fail"}]')"},
      {"q08", "sharpe=1.3, fitness=1.1, turnover=30"},
      {"q09", ""},
      {"q10", "is_sharpe=1.0, sharpe=2.0, is_fitness=1.2, is_turnover=0.3"},
      {"s01", std::string(kQualified) + ", self_correlation=0.69"},
      {"s02", std::string(kQualified) + ", self_correlation=0.7"},
      {"s03", std::string(kQualified) + ", submission_override=1, "
                                        "submission_override_reason='manual'"},
      {"s04", kQualified},
      {"d01", std::string(kQualified) + ", date_submitted='2025-02-01T00:00:00Z'"},
      {"d02", std::string(kQualified) + ", date_submitted=''"},
      {"k01", "name='gain%x'"},
      {"k02", "name='gain5x'"},
      {"k03", "name='low_1'"},
      {"k04", "name='lowX1'"},
      {"k05", R"(name='p\q')"},
      {"k06", "name='pq'"},
      {"t01", "tag='analyst4_USA_step1'"},
      {"t02", "tag='analyst40_USA_step1'"},
      {"t03", "tag='analyst4_USA_step2'"},
      {"t04", "tag='xanalyst4_USA_step1'"},
      {"r01", "region='usa', color='green', grade='Good', sharpe=0.5, fitness=2.0"},
      {"r02", "region='USA', color='GREEN', sharpe=0.8"},
      {"r03", "region='EUR', delay=0"},
      {"c01", "date_created='2025-05-01T23:59:59Z'"},
      {"c02", "date_created='2025-05-01 00:00:00+08:00'"},
      {"n01", "date_created=NULL"},
  };
  return rows;
}

struct LocalListTest : ::testing::Test {
  // A pointer, created and deleted by hand, because the directory has to live from the first test
  // of the suite to the last.
  static inline testing::TempDir* dir = nullptr;
  static inline storage::StoragePaths paths;

  static void SetUpTestSuite() {
    dir = new testing::TempDir;
    paths = testing::workspace_paths(dir->path());
    auto db = must(storage::open_workspace_database(paths));
    int i = 0;
    for (const auto& row : library()) {
      // The creation time follows the position in library(), so s03, the 13th row, gets second 13,
      // which ItemJsonShape expects.
      ++i;
      auto insert = must(
          db.prepare("INSERT INTO alphas (alpha_id, expression, expression_hash, date_created, "
                     "last_synced_at) VALUES (?1, 'rank(x)', 'h', ?2, 't')"));
      must(insert.bind_all(row.id, fmt::format("2025-01-01T00:00:{:02}Z", i)));
      must(insert.run());
      if (!row.sets.empty()) {
        testing::exec(db,
                      fmt::format("UPDATE alphas SET {} WHERE alpha_id = '{}'", row.sets, row.id));
      }
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  static LocalAlphaListResponse list(const std::string& query_json) {
    auto query = must(read_local_alpha_list_query(nlohmann::json::parse(query_json)));
    auto db = must(storage::open_workspace_database(paths));
    return must(list_local_alphas(db, query));
  }
  static std::vector<std::string> ids(const LocalAlphaListResponse& page) {
    std::vector<std::string> out;
    for (const auto& item : page.items) out.push_back(item.alpha_id);
    return out;
  }
  static std::vector<std::string> sorted_ids(const std::string& query_json) {
    auto out = ids(list(query_json));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LocalListTest, FiltersSelectTheRightRows) {
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // Tags are matched by whole parts: analyst4 finds neither analyst40 nor xanalyst4, and step
  // finds nothing. The date bounds compare the day as written, so c02 counts as 1 May despite its
  // +08:00 offset, and 23:59:59 is still inside the upper bound. selfCorrelationLte 0.7 includes
  // s02, whereas submittable wants less than 0.7 and takes s03 by its override.
  const Case cases[] = {
      {R"({"keyword":"gain%","limit":500})", {"k01"}},
      {R"({"keyword":"low_","limit":500})", {"k03"}},
      {R"({"keyword":"p\\q","limit":500})", {"k05"}},
      {R"({"keyword":"  K0 ","limit":500})",
       {"k01", "k02", "k03", "k04", "k05", "k06"}},  // trimmed; LIKE ignores ASCII case
      {R"({"category":" QUALIFIED ","limit":500})",
       {"d02", "q01", "q05", "q07", "q08", "s01", "s02", "s03", "s04"}},
      {R"({"category":"submitted","limit":500})", {"d01"}},
      {R"({"category":"Submittable","limit":500})", {"s01", "s03"}},
      {R"({"datasetId":"analyst4","limit":500})", {"t01", "t03"}},
      {R"({"stepName":"step1","limit":500})", {"t01", "t02", "t04"}},
      {R"({"stepName":"step","limit":500})", {}},
      {R"({"datasetId":"analyst4","stepName":"step2","limit":500})", {"t03"}},
      {R"({"region":" usa ","limit":500})", {"r01", "r02"}},
      {R"({"color":"Green","grade":"GOOD","limit":500})", {"r01"}},
      {R"({"dateCreatedGte":"2025-05-01","dateCreatedLte":"2025-05-01","limit":500})",
       {"c01", "c02"}},
      {R"({"sharpeGte":0.5,"fitnessGte":2,"limit":500})", {"r01"}},
      {R"({"sharpeGte":1.9,"limit":500})", {"q10"}},  // the primary column, not in-sample
      {R"({"selfCorrelationLte":0.7,"limit":500})", {"s01", "s02"}},
      {R"({"category":"all","region":"   ","limit":500})", {}},  // filled in below
  };
  for (const auto& c : cases) {
    auto expected = c.ids;
    if (std::string(c.query).find("\"all\"") != std::string::npos) {
      for (const auto& row : library()) expected.push_back(row.id);
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(sorted_ids(c.query), expected) << c.query;
  }
}

TEST_F(LocalListTest, UnsubmittedRowsAreExactlyOneOfQualifiedOrFailed) {
  const auto qualified = sorted_ids(R"({"category":"qualified","limit":500})");
  const auto failed = sorted_ids(R"({"category":"failed","limit":500})");
  std::vector<std::string> both;
  std::set_intersection(qualified.begin(), qualified.end(), failed.begin(), failed.end(),
                        std::back_inserter(both));
  EXPECT_TRUE(both.empty());
  // That is 9 qualified and 22 failed out of 32. Rows without figures, such as q09, must count as
  // failed: a plain NOT over a comparison with NULL would drop them from both lists.
  EXPECT_EQ(qualified.size() + failed.size(), library().size() - 1);  // all but d01
  EXPECT_TRUE(std::binary_search(failed.begin(), failed.end(), "q10"));
  EXPECT_TRUE(std::binary_search(failed.begin(), failed.end(), "q06"));
}

TEST_F(LocalListTest, PagingTotalAndOrder) {
  // The default page holds 50 rows, so the whole library fits on it; the size check below would
  // fail if the library grew beyond that.
  const auto all = list("{}");
  EXPECT_EQ(all.total, library().size());
  ASSERT_EQ(all.items.size(), library().size());
  // date_created descending as text ("T" after " "), NULL last; then alpha_id.
  EXPECT_EQ(all.items[0].alpha_id, "c01");
  EXPECT_EQ(all.items[1].alpha_id, "c02");
  EXPECT_EQ(all.items.back().alpha_id, "n01");

  // A limit of 0 is raised to 1, and the total counts the matches before paging.
  const auto one = list(R"({"limit":0})");
  EXPECT_EQ(one.total, library().size());
  EXPECT_EQ(ids(one), std::vector<std::string>{"c01"});
  const auto page = list(R"({"limit":2,"offset":3})");
  EXPECT_EQ(page.total, library().size());
  EXPECT_EQ(ids(page), (std::vector<std::string>{all.items[3].alpha_id, all.items[4].alpha_id}));
  EXPECT_TRUE(list(R"({"offset":1000000})").items.empty());

  // SQLite sorts NULL before numbers, so the 7 qualified rows without a correlation come first,
  // then s01 with 0.69 and s02 with 0.7.
  const auto by_correlation =
      list(R"({"category":"qualified","sortBy":"selfCorrelation","sortOrder":"ascending"})");
  ASSERT_EQ(by_correlation.items.size(), 9u);
  EXPECT_FALSE(by_correlation.items.front().self_correlation.has_value());
  EXPECT_EQ(by_correlation.items[7].alpha_id, "s01");
  EXPECT_EQ(by_correlation.items[8].alpha_id, "s02");
  // ASC is not taken as ascending and falls back to descending, which puts s02 first.
  const auto abbreviated =
      list(R"({"category":"qualified","sortBy":"self_correlation","sortOrder":"ASC"})");
  EXPECT_EQ(abbreviated.items.front().alpha_id, "s02");
}

TEST_F(LocalListTest, ItemJsonShape) {
  const auto page = list(R"({"keyword":"s03"})");
  ASSERT_EQ(page.items.size(), 1u);
  // The un-prefixed sharpe stays null although the row has is_sharpe=1.5: the list shows the
  // primary column.
  EXPECT_EQ(common::json::write(page),
            R"j({"total":1,"items":[{"alphaId":"s03","name":null,"expression":"rank(x)",)j"
            R"("grade":null,"color":null,"tag":null,"region":null,"universe":null,"delay":null,)"
            R"("neutralization":null,"sharpe":null,"fitness":null,"returns":null,)"
            R"("turnover":null,"selfCorrelation":null,"submissionOverride":true,)"
            R"("submissionOverrideReason":"manual","status":null,)"
            R"("dateCreated":"2025-01-01T00:00:13Z","dateSubmitted":null}]})");
  EXPECT_EQ(list(R"({"keyword":"r03"})").items[0].delay, 0);
}

TEST_F(LocalListTest, StoredRowsThatDoNotFitFailTheWholeList) {
  auto db = must(storage::open_workspace_database(paths));
  testing::exec(db, "SAVEPOINT bad");
  // 4294967296 is 2 to the power of 32. Cut down to 32 bits it would become 0, a valid delay, so
  // the list must fail instead of returning it.
  testing::exec(db, "UPDATE alphas SET delay = 4294967296 WHERE alpha_id = 'r03'");
  auto query = must(read_local_alpha_list_query(nlohmann::json::object()));
  EXPECT_FALSE(list_local_alphas(db, query));
  testing::exec(db, "UPDATE alphas SET delay = 0 WHERE alpha_id = 'r03'");
  testing::exec(db, "UPDATE alphas SET is_checks_json = '{bad' WHERE alpha_id = 's04'");
  // The category filter has to look at the failed checks, so the damaged text in s04 comes up as
  // SQLite's own error.
  query.category = "qualified";
  auto broken = list_local_alphas(db, query);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "malformed JSON");
  // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then ends it. Nothing
  // was committed, so the shared library is unchanged for other tests.
  testing::exec(db, "ROLLBACK TO bad");
  testing::exec(db, "RELEASE bad");
}

TEST(LocalAlphaListQuery, ReadingRules) {
  struct Case {
    const char* json;
    bool ok;
  };
  // null counts as not set, unknown keys are ignored, and a text is not turned into a number. An
  // array gives the fields by position and needs exactly 16 entries: 15 and 17 are refused.
  const Case cases[] = {
      {R"({})", true},
      {R"({"limit":null,"offset":null,"unknown":[1]})", true},
      {R"({"limit":-1})", false},
      {R"({"offset":1.5})", false},
      {R"({"limit":"5"})", false},
      {R"({"sharpeGte":1})", true},
      {R"({"keyword":5})", false},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       true},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])", false},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,1])",
       false},
      {R"("x")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_local_alpha_list_query(nlohmann::json::parse(c.json)).has_value(), c.ok)
        << c.json;
  }
}

TEST(LocalAlphaListQuery, PageSizeAndOrderBy) {
  // Without a limit the page has 50 rows; a given limit is held between 1 and 500.
  const std::pair<std::optional<std::uint64_t>, std::int64_t> sizes[] = {
      {std::nullopt, 50}, {0, 1}, {1, 1}, {500, 500}, {501, 500}, {1000, 500}};
  for (const auto& [limit, size] : sizes) {
    LocalAlphaListQuery query;
    query.limit = limit;
    EXPECT_EQ(local_alpha_page_size(query), size);
  }
  // A column name cannot be bound as a parameter, so the key picks from a fixed set of columns. It
  // is trimmed but letter case counts: SHARPE falls back to date_created just as an unknown key
  // does.
  const std::pair<const char*, const char*> orders[] = {
      {"sharpe", "sharpe DESC"},
      {" fitness ", "fitness DESC"},
      {"returns", "returns DESC"},
      {"turnover", "turnover DESC"},
      {"selfCorrelation", "self_correlation DESC"},
      {"self_correlation", "self_correlation DESC"},
      {"SHARPE", "date_created DESC"},
      {"sharpe; DROP TABLE alphas", "date_created DESC"},
  };
  for (const auto& [key, head] : orders) {
    LocalAlphaListQuery query;
    query.sort_by = key;
    // The tie-breakers give rows with equal sort values a fixed order, without which a row could
    // appear on two pages or on none.
    EXPECT_EQ(local_alpha_order_by(query),
              std::string("ORDER BY ") + head + ", COALESCE(date_created, '') DESC, alpha_id DESC");
  }
  LocalAlphaListQuery ascending;
  ascending.sort_order = " ascending ";
  EXPECT_EQ(local_alpha_order_by(ascending),
            "ORDER BY date_created ASC, COALESCE(date_created, '') DESC, alpha_id DESC");
}

TEST(LocalAlphaWhere, ClauseTextAndValues) {
  LocalAlphaListQuery query;
  query.region = "usa";
  query.category = "submittable";
  query.keyword = "a_b";
  const auto where = build_local_alpha_where(query);
  EXPECT_EQ(where.clause.rfind("WHERE (alpha_id LIKE ? ESCAPE '\\' OR ", 0), 0u);
  EXPECT_TRUE(where.clause.ends_with(
      "AND ((self_correlation IS NOT NULL AND self_correlation < ?) OR submission_override = 1) "
      "AND UPPER(COALESCE(region, '')) = ?"));
  // Values stand in the order of the question marks: the escaped keyword once for each of three
  // columns, then the limits for Sharpe 1.25, fitness 1.0, turnover 1 % to 70 % and correlation
  // 0.7, and the region in upper case to match UPPER().
  const std::vector<SqlValue> expected = {std::string("%a\\_b%"),
                                          std::string("%a\\_b%"),
                                          std::string("%a\\_b%"),
                                          1.25,
                                          1.0,
                                          1.0,
                                          70.0,
                                          0.7,
                                          std::string("USA")};
  EXPECT_EQ(where.values, expected);
  EXPECT_EQ(build_local_alpha_where(LocalAlphaListQuery{}).clause, "");
}

}  // namespace
}  // namespace signalyard::app_service::alphas
