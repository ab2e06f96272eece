/*
 * Covers the way from an alpha's JSON body to its stored row. The first tests need no database:
 * they check the colour, the JSON texts and the upsert statement on their own. The row tests parse
 * a body, write it by path, by connection or through a page writer, and read columns back as SQL
 * literals, so that text, numbers and NULL stay distinct. Triggers made inside the page tests
 * refuse one chosen row, which shows that a page is stored whole or not at all.
 */
#include "app_service/library/alpha_row_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_service/library/local_alpha_query.h"
#include "common/expression_hash.h"
#include "support/database.h"
#include "wqb/client/alpha_test_bodies.h"

namespace signalyard::app_service::alphas {
namespace {

using testing::must;
using wqb::client::AlphaCheckDto;
using wqb::client::AlphaPerformanceDto;

// Bodies go through the client's own parser and converter instead of being filled in by hand. A
// fatal gtest assertion cannot be used in a function that returns a value, so a bad body throws
// and fails the calling test.
BrainAlpha alpha_from(const std::string& body) {
  auto item = wqb::client::parse_alpha_item(body, "GET /alphas/x");
  if (!item) throw std::runtime_error(item.error().full_text());
  return wqb::client::convert_alpha_item(std::move(*item));
}

AlphaCheckDto check(std::optional<std::string> name, std::optional<std::string> result) {
  AlphaCheckDto c;
  c.name = std::move(name);
  c.result = std::move(result);
  return c;
}

// A tier needs both Sharpe and fitness: 2.5 with 1.6 gives BLUE, although that Sharpe alone would
// do for PURPLE. Turnover up to and including 1.0 is read as a fraction and anything larger as a
// percentage, so 1.0 means 100 % and is out of range, while 1.2 means 1.2 % and is in.
TEST(ComputeAlphaColor, TiersRangeAndBlockingChecks) {
  struct Case {
    const char* what;
    std::optional<double> sharpe, fitness, turnover;
    std::vector<AlphaCheckDto> checks;
    const char* color;
  };
  const auto fail = [](const char* name) { return check(std::string(name), "FAIL"); };
  // In range means 1 % to 70 % with both ends included, as the 0.01 and 70.0 rows show. A failed
  // check, even one without a name, turns the result RED unless it is self correlation; for the
  // colour, letter case matters neither in that name nor in the word FAIL.
  const Case cases[] = {
      {"green", 1.3, 1.1, 0.10, {}, "GREEN"},
      {"green blocked", 1.3, 1.1, 0.10, {fail("LOW_SHARPE")}, "RED"},
      {"yellow out of range", 1.1, 0.9, 80.0, {}, "RED"},
      {"yellow", 1.1, 0.9, 0.10, {}, "YELLOW"},
      {"yellow blocked", 1.1, 0.9, 0.10, {fail("LOW_FITNESS")}, "RED"},
      {"purple", 2.25, 2.0, 0.35, {}, "PURPLE"},
      {"blue", 1.75, 1.5, 0.35, {}, "BLUE"},
      {"purple sharpe, blue fitness", 2.5, 1.6, 0.35, {}, "BLUE"},
      {"lowest green", 1.25, 1.0, 0.01, {}, "GREEN"},
      {"70 % in range", 1.25, 1.0, 70.0, {}, "GREEN"},
      {"turnover 1.0 is 100 %", 2.5, 2.5, 1.0, {}, "RED"},
      {"turnover 70.5", 2.5, 2.5, 70.5, {}, "RED"},
      {"turnover 1.2 is 1.2 %", 2.5, 2.5, 1.2, {}, "PURPLE"},
      {"turnover 0.35 is 35 %", 2.5, 2.5, 0.35, {}, "PURPLE"},
      {"below yellow", 0.99, 0.9, 0.1, {}, "RED"},
      {"self correlation never blocks",
       1.3,
       1.1,
       0.1,
       {check("Self_Correlation", "fail")},
       "GREEN"},
      {"lower-case fail blocks", 1.3, 1.1, 0.1, {check("LOW_SHARPE", "fail")}, "RED"},
      {"unnamed failure blocks", 1.3, 1.1, 0.1, {check(std::nullopt, "FAIL")}, "RED"},
      {"no result does not block", 1.3, 1.1, 0.1, {check("LOW_SHARPE", std::nullopt)}, "GREEN"},
      {"partial word is not a failure", 1.3, 1.1, 0.1, {check("X", "FAILED")}, "GREEN"},
      {"no turnover", 2.5, 2.5, std::nullopt, {}, "RED"},
      {"no sharpe", std::nullopt, 2.5, 0.1, {}, "RED"},
      {"not a number", std::nan(""), 2.5, 0.1, {}, "RED"},
  };
  for (const auto& c : cases) {
    BrainAlpha alpha;
    alpha.id = "a";
    AlphaPerformanceDto is;
    is.sharpe = c.sharpe;
    is.fitness = c.fitness;
    is.turnover = c.turnover;
    is.checks = c.checks;
    alpha.is_metrics = is;
    EXPECT_EQ(compute_alpha_color(alpha), c.color) << c.what;
  }
  // Good train figures do not count: without an in-sample block there is nothing to grade, and the
  // colour is RED.
  BrainAlpha no_is;
  AlphaPerformanceDto train;
  train.turnover = 0.1;
  train.sharpe = 3.0;
  train.fitness = 3.0;
  no_is.train_metrics = train;
  EXPECT_EQ(compute_alpha_color(no_is), "RED");
}

// Comparing whole strings fixes the key order and number format too, and shows that a missing
// field is written as null, not left out.
TEST(AlphaJsonTexts, SettingsChecksAndTagsByteForByte) {
  const BrainAlpha alpha = alpha_from(wqb::client::test_bodies::kFullAlpha);
  EXPECT_EQ(alpha_settings_to_json(alpha.settings),
            R"({"instrumentType":"EQUITY","region":"USA","universe":"TOP3000","delay":1,)"
            R"("decay":5,"neutralization":"SUBINDUSTRY","truncation":0.08,"pasteurization":"ON",)"
            R"("unitHandling":"VERIFY","nanHandling":"ON","maxTrade":"OFF","maxPosition":"OFF",)"
            R"("language":"FASTEXPR","visualization":false,"startDate":"2018-01-20",)"
            R"("endDate":"2023-01-20","testPeriod":"P1Y"})");
  EXPECT_EQ(alpha_checks_to_json(alpha.is_metrics->checks),
            R"([{"name":"LOW_SHARPE","result":"PASS","limit":1.25,"value":1.58,"date":null,)"
            R"("message":null,"competitions":null},{"name":"IS_LADDER_SHARPE","result":"FAIL",)"
            R"("limit":1.58,"value":1.8,"date":"2025-03-01","message":"m",)"
            R"("competitions":[{"id":"C1","name":"Challenge"}]},{"name":"SELF_CORRELATION",)"
            R"("result":"PENDING","limit":null,"value":null,"date":null,"message":null,)"
            R"("competitions":null}])");
  EXPECT_EQ(alpha_checks_to_json({}), "[]");

  wqb::client::AlphaSettingsDto empty;
  EXPECT_EQ(alpha_settings_to_json(empty),
            R"({"instrumentType":null,"region":null,"universe":null,"delay":null,"decay":null,)"
            R"("neutralization":null,"truncation":null,"pasteurization":null,"unitHandling":null,)"
            R"("nanHandling":null,"maxTrade":null,"maxPosition":null,"language":null,)"
            R"("visualization":null,"startDate":null,"endDate":null,"testPeriod":null})");
  // JSON has no way to write infinity, so it must come out as null to keep the text valid.
  empty.truncation = std::numeric_limits<double>::infinity();
  EXPECT_NE(alpha_settings_to_json(empty).find(R"("truncation":null)"), std::string::npos);
}

TEST(UpsertAlphaSql, FortyFourParametersAndEveryOtherColumnReplaced) {
  const std::string& sql = upsert_alpha_sql();
  EXPECT_EQ(sql.rfind("INSERT INTO alphas (alpha_id, alpha_type, author, instrument_type, ", 0),
            0u);
  EXPECT_NE(sql.find("last_synced_at, has_failed_checks) VALUES (?1, ?2, "), std::string::npos);
  EXPECT_NE(
      sql.find("?44, ?45) ON CONFLICT(alpha_id) DO UPDATE SET alpha_type = excluded.alpha_type, "),
      std::string::npos);
  EXPECT_NE(
      sql.find("self_correlation = excluded.self_correlation, tags_json = excluded.tags_json"),
      std::string::npos);
  // The two override columns appear nowhere in the statement: an update leaves them as they are
  // and a new row takes the table's defaults. They account for the gap between the 45 parameters
  // here and the 47 columns that FullAlphaMapsEveryColumn finds.
  EXPECT_EQ(sql.find("submission_override"), std::string::npos);
  EXPECT_TRUE(sql.ends_with(
      "last_synced_at = excluded.last_synced_at, has_failed_checks = excluded.has_failed_checks"));
}

// Every column of the stored row as an SQL literal (quote()), in table order.
std::vector<std::string> stored_row(storage::Connection& db, const std::string& id) {
  // Taking the names from the table itself means that a new column shows up here at once and
  // breaks the column count in FullAlphaMapsEveryColumn, instead of going unnoticed.
  auto columns = testing::column_texts(db, "SELECT name FROM pragma_table_info('alphas')");
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += (i ? ", quote(" : "quote(") + columns[i] + ")";
  }
  sql += " FROM alphas WHERE alpha_id = ?1";
  auto stmt = must(db.prepare(sql));
  must(stmt.bind_all(id));
  std::vector<std::string> out;
  if (!must(stmt.step())) return out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    out.push_back(columns[i] + "=" + must(stmt.text(static_cast<int>(i))));
  }
  return out;
}

// Each test gets a directory and workspace of its own. dir must stay declared before paths, as
// paths is built from it and members are initialised in order of declaration. db() opens a further
// connection on each call, next to those the functions under test open by path.
struct RowStoreTest : ::testing::Test {
  testing::TempDir dir;
  storage::StoragePaths paths = testing::workspace_paths(dir.path());
  storage::Connection db() { return must(storage::open_workspace_database(paths)); }
};

TEST_F(RowStoreTest, FullAlphaMapsEveryColumn) {
  must(upsert_alpha_row(paths, alpha_from(wqb::client::test_bodies::kFullAlpha)));
  auto conn = db();
  auto row = stored_row(conn, "kqx7Vz1");
  // Fatal, because the lines below take the first 42 entries and then index up to 46.
  ASSERT_EQ(row.size(), 47u);
  const std::string hash = common::compute_expression_hash("rank(close / open)");
  // The in-sample block is the primary one here, so the un-prefixed metrics repeat the is_ ones.
  // Sharpe 1.58, fitness 1.02 and turnover 12.34 % would reach GREEN, but the failed
  // IS_LADDER_SHARPE check makes the colour RED. tag holds the first of the two tags.
  const std::vector<std::string> expected_head = {"alpha_id='kqx7Vz1'",
                                                  "alpha_type='REGULAR'",
                                                  "author='AB12345'",
                                                  "instrument_type='EQUITY'",
                                                  "region='USA'",
                                                  "universe='TOP3000'",
                                                  "delay=1",
                                                  "decay=5",
                                                  "neutralization='SUBINDUSTRY'",
                                                  "expression='rank(close / open)'",
                                                  "expression_hash='" + hash + "'",
                                                  "date_created='2025-03-01T10:00:00-05:00'",
                                                  "date_submitted=NULL",
                                                  "date_modified='2025-03-02T10:00:00-05:00'",
                                                  "name='s1_close'",
                                                  "grade='GOOD'",
                                                  "color='RED'",
                                                  "tag='step1'",
                                                  "stage='IS'",
                                                  "status='UNSUBMITTED'",
                                                  "sharpe=1.58",
                                                  "fitness=1.02",
                                                  "long_count=1500",
                                                  "short_count=-2",
                                                  "turnover=0.1234",
                                                  "returns=0.08",
                                                  "margin=0.00061",
                                                  "drawdown=0.05",
                                                  "os_sharpe=NULL",
                                                  "os_fitness=NULL",
                                                  "is_sharpe=1.58",
                                                  "is_fitness=1.02",
                                                  "is_long_count=1500",
                                                  "is_short_count=-2",
                                                  "is_turnover=0.1234",
                                                  "is_returns=0.08",
                                                  "is_drawdown=0.05",
                                                  "is_margin=0.00061",
                                                  "self_correlation=NULL",
                                                  "submission_override=0",
                                                  "submission_override_reason=NULL",
                                                  "tags_json='[\"step1\",\"组\"]'"};
  EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 42), expected_head);
  // Only the beginning of the long JSON texts is checked, as AlphaJsonTexts compares them in full.
  // The sync time differs on each run, so its century and the UTC suffix must do.
  EXPECT_TRUE(row[42].starts_with("settings_json='{\"instrumentType\":\"EQUITY\",")) << row[42];
  EXPECT_TRUE(row[43].starts_with("is_checks_json='[{\"name\":\"LOW_SHARPE\",")) << row[43];
  EXPECT_EQ(row[44], "origin='API'");
  EXPECT_TRUE(row[45].starts_with("last_synced_at='20")) << row[45];
  EXPECT_TRUE(row[45].ends_with("Z'")) << row[45];
  // Kept by the workspace's triggers for the statistics: IS_LADDER_SHARPE failed.
  EXPECT_EQ(row[46], "has_failed_checks=1");
}

// Within a body the Sharpe values differ from block to block, so the stored number tells which one
// was used: 1.1 can only be train, 6.0 only test.
TEST_F(RowStoreTest, MissingBlocksTagsAndSettings) {
  // No is block: the un-prefixed metrics come from train (test, prod and os follow it).
  must(upsert_alpha_row(paths,
                        alpha_from(R"({"id":"no-is","settings":{},"tags":[],"classifications":[],)"
                                   R"("train":{"sharpe":1.1,"longCount":3,"turnover":0.2},)"
                                   R"("test":{"sharpe":9.9},"os":{"sharpe":0.5,"fitness":0.4}})")));
  // Only test, prod and os: the primary block is test.
  must(upsert_alpha_row(paths, alpha_from(R"({"id":"test-first","settings":{},"tags":[],)"
                                          R"("classifications":[],"prod":{"sharpe":7.0},)"
                                          R"("os":{"sharpe":8.0},"test":{"sharpe":6.0}})")));
  // is without os; two tags; no regular block.
  must(upsert_alpha_row(
      paths, alpha_from(R"({"id":"is-only","settings":{"region":"USA"},"tags":["t1","t2"],)"
                        R"("classifications":[],"is":{"sharpe":2.0,"fitness":1.5,)"
                        R"("turnover":0.2,"checks":[]}})")));
  auto conn = db();
  auto value = [&](const std::string& id, const std::string& column) {
    auto stmt = must(conn.prepare("SELECT quote(" + column + ") FROM alphas WHERE alpha_id = ?1"));
    must(stmt.bind_all(id));
    EXPECT_TRUE(must(stmt.step()));
    return must(stmt.text(0));
  };
  struct Case {
    const char* id;
    const char* column;
    std::string stored;
  };
  const std::string empty_hash = common::compute_expression_hash("");
  // Without an in-sample block is_checks_json holds the JSON text null, while a block with no
  // checks gives []. The un-prefixed metrics come from one block: train has no fitness in no-is,
  // so fitness stays NULL and does not fall through to the 0.4 of os. is-only is BLUE from Sharpe
  // 2.0, fitness 1.5 and turnover 20 %.
  const Case cases[] = {
      {"no-is", "color", "'RED'"},
      {"no-is", "is_checks_json", "'null'"},
      {"no-is", "sharpe", "1.1"},
      {"no-is", "long_count", "3"},
      {"no-is", "turnover", "0.2"},
      {"no-is", "fitness", "NULL"},
      {"no-is", "os_sharpe", "0.5"},
      {"no-is", "os_fitness", "0.4"},
      {"no-is", "is_sharpe", "NULL"},
      {"no-is", "is_fitness", "NULL"},
      {"no-is", "is_long_count", "NULL"},
      {"no-is", "is_short_count", "NULL"},
      {"no-is", "is_turnover", "NULL"},
      {"no-is", "is_returns", "NULL"},
      {"no-is", "is_drawdown", "NULL"},
      {"no-is", "is_margin", "NULL"},
      {"no-is", "tag", "NULL"},
      {"no-is", "tags_json", "'[]'"},
      {"no-is", "expression", "''"},
      {"no-is", "expression_hash", "'" + empty_hash + "'"},
      {"no-is", "delay", "NULL"},
      {"no-is", "settings_json",
       "'{\"instrumentType\":null,\"region\":null,\"universe\":null,\"delay\":null,"
       "\"decay\":null,\"neutralization\":null,\"truncation\":null,\"pasteurization\":null,"
       "\"unitHandling\":null,\"nanHandling\":null,\"maxTrade\":null,\"maxPosition\":null,"
       "\"language\":null,\"visualization\":null,\"startDate\":null,\"endDate\":null,"
       "\"testPeriod\":null}'"},
      {"test-first", "sharpe", "6.0"},
      {"test-first", "os_sharpe", "8.0"},
      {"is-only", "sharpe", "2.0"},
      {"is-only", "is_sharpe", "2.0"},
      {"is-only", "os_sharpe", "NULL"},
      {"is-only", "os_fitness", "NULL"},
      {"is-only", "color", "'BLUE'"},
      {"is-only", "is_checks_json", "'[]'"},
      {"is-only", "tag", "'t1'"},
      {"is-only", "tags_json", "'[\"t1\",\"t2\"]'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value(c.id, c.column), c.stored) << c.id << "." << c.column;
  }
}

TEST_F(RowStoreTest, ReUpsertClearsSelfCorrelationKeepsOverridesReplacesTheRest) {
  BrainAlpha alpha = alpha_from(wqb::client::test_bodies::kFullAlpha);
  must(upsert_alpha_row(paths, alpha));
  auto conn = db();
  testing::exec(conn,
                "UPDATE alphas SET self_correlation = 0.42, submission_override = 1, "
                "submission_override_reason = 'by hand', last_synced_at = 'old'");
  alpha.name = "renamed";
  alpha.tags = {};
  // With the in-sample block gone, the is_ columns become NULL and the un-prefixed Sharpe switches
  // from 1.58 to the 1.1 of the next block in line. Nothing of the earlier in-sample figures may
  // linger.
  alpha.is_metrics.reset();
  must(upsert_alpha_row(paths, alpha));
  const auto row = stored_row(conn, "kqx7Vz1");
  const std::vector<std::string> expected = {"name='renamed'",
                                             "tag=NULL",
                                             "is_sharpe=NULL",
                                             "sharpe=1.1",
                                             "self_correlation=NULL",
                                             "submission_override=1",
                                             "submission_override_reason='by hand'",
                                             "tags_json='[]'",
                                             "is_checks_json='null'"};
  for (const auto& want : expected) {
    EXPECT_NE(std::find(row.begin(), row.end(), want), row.end()) << want;
  }
  EXPECT_EQ(std::find(row.begin(), row.end(), "last_synced_at='old'"), row.end());
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM alphas"), 1);
}

// has_failed_checks is written by the upsert and also looked after by triggers. If the two tests
// disagreed, a trigger would have to correct the row, and that second change would show in the
// counter below.
TEST_F(RowStoreTest, UpsertWritesTheStoredCheckTestItselfInOneRowChange) {
  // is_checks_json of each write, and the stored test the statistics then read.
  struct Case {
    const char* name;    // of the one check; "" for a check without a name
    const char* result;  // "" for a check without a result
    const char* flag;
    bool in_sample = true;  // false: no in-sample block
  };
  // The stored test is stricter about spelling than compute_alpha_color: there a lower-case fail
  // blocks and Self_Correlation is exempt in other letter cases, here only the exact FAIL counts
  // and only the exact SELF_CORRELATION is exempt. On the shared first row the flag runs 1, 0, 0,
  // 0, 1, 0, 0, 1, 1, so updates that set, clear and keep it all occur.
  const Case cases[] = {{"LOW_SHARPE", "FAIL", "1"},
                        {"SELF_CORRELATION", "FAIL", "0"},
                        {"", "", "0", false},
                        {"LOW_FITNESS", "fail", "0"},  // the stored test compares exactly
                        {"self_correlation", "FAIL", "1"},
                        {"", "FAIL", "0"},  // the SQL comparison with a missing name is NULL
                        {"LOW_SHARPE", "", "0"},
                        {"SELF_CORRELATION ", "FAIL", "1"},
                        {"HIGH_TURNOVER", "FAIL", "1"}};
  auto conn = db();
  for (const auto& c : cases) {  // the first inserts, the others update the same row
    SCOPED_TRACE(std::string(c.name) + "/" + c.result);
    BrainAlpha alpha = alpha_from(wqb::client::test_bodies::kFullAlpha);
    if (!c.in_sample) {
      alpha.is_metrics.reset();
    } else {
      wqb::client::AlphaCheckDto check;
      if (*c.name != '\0') check.name = c.name;
      if (*c.result != '\0') check.result = c.result;
      alpha.is_metrics->checks = {check};
    }
    // Each case updates the first row and inserts a row of its own.
    for (const std::string& id : {alpha.id, alpha.id + "-" + c.name + "-" + c.result}) {
      // Both ids were copied into the list before the loop began, so changing alpha.id here does
      // not affect the second one.
      alpha.id = id;
      // This counter includes changes made by triggers but covers a single connection, which is
      // why the upsert here takes conn and not the paths.
      const auto before = sqlite3_total_changes64(conn.handle());
      must(upsert_alpha_row(conn, alpha));
      // One row changed, trigger programs included: the triggers found the flag right.
      EXPECT_EQ(sqlite3_total_changes64(conn.handle()) - before, 1) << id;
      const auto flag = storage::query_optional_value<std::string>(
          conn, "SELECT quote(has_failed_checks) FROM alphas WHERE alpha_id = ?1", id);
      ASSERT_TRUE(flag.has_value());
      EXPECT_EQ(flag->value_or("no row"), c.flag) << id;
    }
  }
}

TEST_F(RowStoreTest, WithoutActiveWorkspaceNothingIsWritten) {
  // The fixture has already made a workspace in this directory, so the refusal comes from these
  // paths having no active one, not from a missing file.
  auto bare = storage::make_storage_paths(dir.path(), testing::kTestDbKey);
  auto st = upsert_alpha_row(bare, alpha_from(wqb::client::test_bodies::kMinimalAlpha));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "当前 Brain 账号工作区未初始化，请先完成 Brain 登录");
  std::vector<BrainAlpha> page{alpha_from(wqb::client::test_bodies::kMinimalAlpha)};
  EXPECT_FALSE(upsert_alpha_page(bare, page));
  EXPECT_TRUE(upsert_alpha_page(bare, {}));  // an empty page opens nothing
}

// The ids run from p1 up to the count, so a larger page contains the smaller ones: written after
// them, its first rows are updates and the rest are inserts. All share one expression.
std::vector<BrainAlpha> numbered_page(int count) {
  std::vector<BrainAlpha> page;
  for (int i = 1; i <= count; ++i) {
    // The custom delimiter j is needed because the JSON contains a closing bracket followed by a
    // quote, which would end a plain raw string.
    page.push_back(alpha_from("{\"id\":\"p" + std::to_string(i) +
                              R"(","settings":{},"tags":[],"classifications":[],)"
                              R"j("regular":{"code":"rank(x)"}})j"));
  }
  return page;
}

TEST_F(RowStoreTest, PageIsOneTransaction) {
  auto conn = db();
  testing::exec(conn,
                "CREATE TRIGGER abort_57 BEFORE INSERT ON alphas WHEN NEW.alpha_id = 'p57' "
                "BEGIN SELECT RAISE(ABORT, 'refused p57'); END");
  must(upsert_alpha_page(paths, numbered_page(40)));
  // The first page ended at p40 and did not meet the trigger. Here p1 to p40 are updates and p41
  // to p56 are inserted before p57 is refused; a count of 40 afterwards means those 16 inserts
  // were rolled back.
  auto st = upsert_alpha_page(paths, numbered_page(100));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refused p57");
  // The first page stayed; nothing of the failed page beyond it did.
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM alphas"), 40);
  testing::exec(conn, "DROP TRIGGER abort_57");
  must(upsert_alpha_page(paths, numbered_page(100)));
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM alphas"), 100);
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(DISTINCT expression_hash) FROM alphas"), 1);
}

TEST_F(RowStoreTest, PageWriterKeepsOneConnectionUntilItsFileIsReplaced) {
  const auto db_path = dir.path() / storage::workspace_file_name("u1");
  int opened = 0;
  // The writer gets a function instead of a connection so that it can open again when needed;
  // counting the calls shows how often it did.
  AlphaPageWriter writer([&] {
    ++opened;
    return storage::open_workspace_database(paths);
  });
  must(writer.write(numbered_page(3)));
  must(writer.write(numbered_page(5)));
  EXPECT_EQ(opened, 1);
  {
    // Each page is committed when write() returns.
    auto conn = db();
    EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM alphas"), 5);
  }

  // The workspace file is deleted and made again at the same path: the next page goes into the
  // new file, on a new connection.
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(db_path.string() + suffix);
  const auto again = testing::workspace_paths(dir.path());
  must(writer.write(numbered_page(2)));
  EXPECT_EQ(opened, 2);
  auto conn = must(storage::open_workspace_database(again));
  // Only the two rows of the last page are there: the five older ones went with the old file.
  EXPECT_EQ(testing::column_texts(conn, "SELECT alpha_id FROM alphas ORDER BY alpha_id"),
            (std::vector<std::string>{"p1", "p2"}));

  // A failed page lets the connection go; the next page opens a new one.
  testing::exec(conn,
                "CREATE TRIGGER abort_p4 BEFORE INSERT ON alphas WHEN NEW.alpha_id = 'p4' "
                "BEGIN SELECT RAISE(ABORT, 'refused p4'); END");
  EXPECT_FALSE(writer.write(numbered_page(4)));
  testing::exec(conn, "DROP TRIGGER abort_p4");
  must(writer.write(numbered_page(4)));
  EXPECT_EQ(opened, 3);
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM alphas"), 4);
}

// The order matters. For \% the backslash is doubled first and the wildcard then gets its own,
// three backslashes in all; the other way round would double that one too and leave four, after
// which % is a wildcard again.
TEST(EscapeLikePattern, BackslashFirstThenWildcards) {
  EXPECT_EQ(escape_like_pattern(R"(a\b%c_d)"), R"(a\\b\%c\_d)");
  EXPECT_EQ(escape_like_pattern(R"(\%)"), R"(\\\%)");
  EXPECT_EQ(escape_like_pattern("组_1"), "组\\_1");
  EXPECT_EQ(escape_like_pattern(""), "");
}

}  // namespace
}  // namespace signalyard::app_service::alphas
