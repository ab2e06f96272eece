/*
 * Covers the alpha list call piece by piece: the query and request it sends, the message a bad
 * status turns into, and the reading of a page of results. No server is involved; the functions
 * are called directly with values or text. The query tests run the filter pairs through the common
 * query builder, so they pin order and encoding together. The message tests include the helper
 * that shortens the response body into a summary, and the page tests build their elements from one
 * text template.
 */
#include "wqb/client/alpha_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/url.h"

namespace signalyard::wqb::client {
namespace {

std::string query_of(const AlphaListQuery& query) {
  return common::build_query(alpha_list_query_pairs(query));
}

TEST(AlphaListQueryString, EveryFilterInItsFixedOrderAndEncoding) {
  AlphaListQuery query;
  query.limit = 100;
  query.offset = 200;
  query.stage = "IS";
  query.order = "-dateCreated";
  query.region = "USA";
  query.universe = "TOP3000";
  query.delay = -1;
  query.instrument_type = "EQUITY";
  query.status = "UNSUBMITTED";
  query.hidden = true;
  // The space is sent as a plus, and the ampersand as %26, since a bare one would start a new
  // parameter.
  query.tag = "analyst4 usa&1step";
  // The comparison is part of the key: is.sharpe>= is encoded as is.sharpe%3E%3D, and then comes
  // the usual equals sign and the value. The whole number 1.0 is written as 1.
  query.min_sharpe = 1.0;
  query.min_fitness = 0.75;
  // Here the key ends in > alone, so the separator completes the comparison: dateCreated%3E=2024
  // decodes to dateCreated>=2024.
  query.created_after = "2024-01-01T00:00:00-05:00";
  // The plus of the time offset must go out as %2B, because a bare plus in a query reads as a
  // space.
  query.created_before = "2024-02-01T00:00:00+08:00";
  EXPECT_EQ(query_of(query),
            "limit=100&offset=200&stage=IS&order=-dateCreated&settings.region=USA"
            "&settings.universe=TOP3000&settings.delay=-1&settings.instrumentType=EQUITY"
            "&status=UNSUBMITTED&hidden=true&tag=analyst4+usa%261step&is.sharpe%3E%3D=1"
            "&is.fitness%3E%3D=0.75&dateCreated%3E=2024-01-01T00%3A00%3A00-05%3A00"
            "&dateCreated%3C=2024-02-01T00%3A00%3A00%2B08%3A00");
}

// Limit and offset are sent in each case, the offset as 0 when untouched. Another filter is sent
// as soon as it holds a value, even false or an empty string, so unset and empty are different
// requests.
TEST(AlphaListQueryString, AbsentFiltersSendNothingAndPresentOnesAlwaysTheirKey) {
  struct Case {
    const char* name;
    AlphaListQuery query;
    const char* expected;
  };
  AlphaListQuery base;
  base.limit = 100;
  // Works on a copy of base, so one case's change does not reach the next.
  auto with = [&](auto change) {
    AlphaListQuery q = base;
    change(q);
    return q;
  };
  // Numbers are written in plain decimal, without an exponent: 1e-6 gives 0.000001 and 1e21 gives
  // a 1 with 21 zeros. NaN and minus infinity are sent as words and not dropped.
  const Case cases[] = {
      {"only paging", base, "limit=100&offset=0"},
      {"hidden false", with([](auto& q) { q.hidden = false; }), "limit=100&offset=0&hidden=false"},
      {"empty stage", with([](auto& q) { q.stage = ""; }), "limit=100&offset=0&stage="},
      {"sharpe 0.75", with([](auto& q) { q.min_sharpe = 0.75; }),
       "limit=100&offset=0&is.sharpe%3E%3D=0.75"},
      {"one millionth", with([](auto& q) { q.min_fitness = 1e-6; }),
       "limit=100&offset=0&is.fitness%3E%3D=0.000001"},
      {"ten to the 21", with([](auto& q) { q.min_sharpe = 1e21; }),
       "limit=100&offset=0&is.sharpe%3E%3D=1000000000000000000000"},
      {"nan", with([](auto& q) { q.min_sharpe = std::nan(""); }),
       "limit=100&offset=0&is.sharpe%3E%3D=NaN"},
      {"infinity", with([](auto& q) { q.min_sharpe = -std::numeric_limits<double>::infinity(); }),
       "limit=100&offset=0&is.sharpe%3E%3D=-inf"},
      {"the check's query", with([](auto& q) {
         // The fields are set in the exact reverse of the expected order, which shows that the
         // order comes from the function and not from the caller.
         q.hidden = false;
         q.status = "ACTIVE";
         q.order = "-dateSubmitted";
         q.stage = "OS";
         q.offset = 300;
       }),
       "limit=100&offset=300&stage=OS&order=-dateSubmitted&status=ACTIVE&hidden=false"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_of(c.query), c.expected) << c.name;
}

TEST(AlphaListRequest, ConcatenatesTheBaseUrlAndThePath) {
  AlphaListQuery query;
  query.limit = 10;
  // The base address has a path of its own. The list path is appended behind it; resolving it
  // against the host would lose the /api part.
  const auto request = build_alpha_list_request("http://127.0.0.1:9/api", query);
  EXPECT_EQ(request.method, common::HttpMethod::kGet);
  EXPECT_EQ(request.url, "http://127.0.0.1:9/api/users/self/alphas?limit=10&offset=0");
  // This builder sets no headers, unlike the one for the metadata patch, which adds a content
  // type.
  EXPECT_TRUE(request.headers.empty());
}

TEST(AlphaListErrorMessage, EachStatusHasItsText) {
  const std::string prefix = "拉取线上 Alpha 列表失败：";
  struct Case {
    int status;
    const char* body;
    std::string expected;
  };
  // Each text is the prefix, a sentence for the status and, if the body is not blank, a summary of
  // it. The 429 row's body is only white space and so gets no summary. A 403 splits on its body:
  // wording about authentication credentials, here also in capitals, gives the expired login text,
  // and anything else the missing permission text. The 5xx rows share one sentence, and 404 and
  // 302 get the general one.
  const Case cases[] = {
      {401, "", prefix + "Brain 登录状态已失效（HTTP 401），请重新验证 Brain 账号后再试"},
      {401, "{\"detail\":\"x\"}",
       prefix + "Brain 登录状态已失效（HTTP 401），请重新验证 Brain 账号后再试；响应摘要："
                "{\"detail\":\"x\"}"},
      {403, "Incorrect authentication credentials.",
       prefix + "Brain 登录凭证无效或已过期（HTTP 403），请重新验证 Brain 账号后再试；响应摘要："
                "Incorrect authentication credentials."},
      {403, "AUTHENTICATION CREDENTIALS",
       prefix + "Brain 登录凭证无效或已过期（HTTP 403），请重新验证 Brain 账号后再试；响应摘要："
                "AUTHENTICATION CREDENTIALS"},
      {403, "不正确的身份认证信息",
       prefix + "Brain 登录凭证无效或已过期（HTTP 403），请重新验证 Brain 账号后再试；响应摘要："
                "不正确的身份认证信息"},
      {403, "{\"detail\":\"nope\"}",
       prefix +
           "当前 Brain 账号暂时没有访问该列表的权限（HTTP 403）；响应摘要：{\"detail\":\"nope\"}"},
      {429, " \n ", prefix + "Brain 接口触发限流（HTTP 429），工具稍后会自动重试其他分页"},
      {503, "busy",
       prefix + "Brain 服务器暂时异常（HTTP 503），工具稍后会自动重试其他分页；响应摘要：busy"},
      {500, "", prefix + "Brain 服务器暂时异常（HTTP 500），工具稍后会自动重试其他分页"},
      {404, "missing", prefix + "接口返回异常状态（HTTP 404）；响应摘要：missing"},
      {302, "", prefix + "接口返回异常状态（HTTP 302）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alpha_list_error_message(static_cast<std::uint16_t>(c.status), c.body), c.expected)
        << c.status << " " << c.body;
  }
}

TEST(AlphaListErrorMessage, SummaryCollapsesWhiteSpaceAndCutsAtWholeCharacters) {
  // Runs are not merged: each white-space character becomes one space, so two newlines give two.
  EXPECT_EQ(collapse_whitespace("a\n\nb"), "a  b");
  EXPECT_EQ(collapse_whitespace(" a\t\u3000b "), " a  b ");  // ends kept, U+3000 is one space
  // The limit is 240 bytes and a text of exactly that length stays whole. The three dots come on
  // top, so a cut text can reach 243 bytes.
  EXPECT_EQ(collapse_whitespace(std::string(240, 'x')), std::string(240, 'x'));
  EXPECT_EQ(collapse_whitespace(std::string(241, 'x')), std::string(240, 'x') + "...");

  // 81 three-byte characters: 243 bytes; the cut keeps 80 of them (240 bytes).
  std::string chinese;
  for (int i = 0; i < 81; ++i) chinese += "错";
  EXPECT_EQ(collapse_whitespace(chinese), chinese.substr(0, 240) + "...");
  // Shifted by one byte, the 80th character would end at 241: 79 characters stay (238 bytes).
  EXPECT_EQ(collapse_whitespace("a" + chinese), ("a" + chinese).substr(0, 238) + "...");

  // Four white-space characters that take three bytes each become four single spaces and
  // make room for more text.
  const std::string wide = "\u2003\u2003\u2003\u2003" + std::string(236, 'y');
  // The length is measured after the replacement. Before it the text has 12 + 236 = 248 bytes,
  // afterwards 4 + 236 = 240, so nothing is cut.
  EXPECT_EQ(collapse_whitespace(wide), "    " + std::string(236, 'y'));

  EXPECT_EQ(alpha_list_error_message(404, "a\n\nb"),
            "拉取线上 Alpha 列表失败：接口返回异常状态（HTTP 404）；响应摘要：a  b");
}

// A list element with every field the platform sends, free JSON values included.
std::string alpha_json(const std::string& id, const std::string& extra = "") {
  // Doubled braces are fmt's way to write a literal brace; the two empty pairs take id and extra.
  // The extra members go in just before the closing brace, so they must start with a comma.
  return fmt::format(
      R"({{"id":"{}","type":"REGULAR","author":"AB123","settings":{{"instrumentType":"EQUITY",)"
      R"("region":"USA","universe":"TOP3000","delay":1,"decay":5,"neutralization":"INDUSTRY",)"
      R"("truncation":0.08,"language":"FASTEXPR","visualization":false}},)"
      R"("regular":{{"code":"-close","description":null,"operatorCount":1}},)"
      R"("dateCreated":"2024-03-01T10:00:00-05:00","name":null,"favorite":false,"hidden":false,)"
      R"("color":null,"category":null,"tags":["analyst4_usa_1step"],"classifications":[],)"
      R"("grade":"AVERAGE","stage":"IS","status":"UNSUBMITTED",)"
      R"("is":{{"pnl":1200.5,"longCount":1500,"shortCount":1490,"turnover":0.2,"sharpe":1.31,)"
      R"("fitness":1.02,"checks":[{{"name":"LOW_SHARPE","result":"PASS","limit":1.25,"value":1.31}}]}},)"
      R"("os":null,"train":null,"test":null,"prod":null,)"
      R"("competitions":[{{"id":"c1"}}],"themes":[],"pyramids":[{{"name":"USA/D1"}}],)"
      R"("pyramidThemes":{{"effect":1}},"team":{{"id":"t"}},"origin":"API"{}}})",
      id, extra);
}

TEST(AlphaListPageReading, ReadsThePageAndDropsTheFreeJsonValues) {
  // The second element has a key the record does not know, with nested values inside. It must be
  // skipped without harm to the fields around it.
  const std::string body = R"({"count":3,"next":"https://x/users/self/alphas?offset=2",)"
                           R"("previous":null,"results":[)" +
                           alpha_json("a1") + "," + alpha_json("a2", R"(,"unknown":{"k":[1]})") +
                           "]}";
  const auto page = read_alpha_list_page(body);
  ASSERT_TRUE(page) << page.error().full_text();
  EXPECT_EQ(page->count, 3);
  EXPECT_EQ(page->next, "https://x/users/self/alphas?offset=2");
  EXPECT_FALSE(page->previous);
  ASSERT_EQ(page->results.size(), 2u);
  const auto& first = page->results[0];
  EXPECT_EQ(first.id, "a1");
  EXPECT_EQ(page->results[1].id, "a2");
  EXPECT_EQ(first.settings.truncation, 0.08);
  EXPECT_EQ(first.regular->code, "-close");
  ASSERT_TRUE(first.is);
  EXPECT_EQ(first.is->long_count, 1500);
  ASSERT_EQ(first.is->checks.size(), 1u);
  EXPECT_EQ(first.is->checks[0].value, 1.31);
  EXPECT_EQ(first.tags, std::vector<std::string>{"analyst4_usa_1step"});
  EXPECT_EQ(first.origin, "API");
  EXPECT_EQ(first.hidden, false);
}

TEST(AlphaListPageReading, AWholePageOrNothing) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) hundred += ",";
    // Element 57 already has a hidden member from the template and gets a second one holding a
    // string. The other 99 are good, yet no partial page may come back.
    hundred += i == 57 ? alpha_json("bad", R"(,"hidden":"no")") : alpha_json(fmt::format("a{}", i));
  }
  struct Case {
    const char* name;
    std::string body;
  };
  // The count must be an integer, so 1.0 is refused. A repeated count is an error too, whereas the
  // parser for a single alpha accepts a repeated name and keeps the last.
  const Case failing[] = {
      {"empty body", ""},
      {"no count", R"({"results":[]})"},
      {"no results", R"({"count":0})"},
      {"count with a fraction", R"({"count":1.0,"results":[]})"},
      {"trailing text", R"({"count":0,"results":[]} x)"},
      {"one bad element among a hundred", R"({"count":100,"results":[)" + hundred + "]}"},
      {"duplicate count", R"({"count":1,"count":2,"results":[]})"},
  };
  for (const auto& c : failing) {
    const auto page = read_alpha_list_page(c.body);
    ASSERT_FALSE(page) << c.name;
    EXPECT_EQ(page.error().message(), "failed to parse GET /users/self/alphas response") << c.name;
    EXPECT_EQ(page.error().chain().size(), 2u) << c.name;
  }

  // The count is not compared with the number of results: 5 with an empty list reads. White space
  // around the document is allowed, and a missing next reads like a null one.
  const auto empty = read_alpha_list_page(" {\"count\":5,\"results\":[]}\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count, 5);
  EXPECT_TRUE(empty->results.empty());
  EXPECT_FALSE(empty->next);

  // In the array form the order is count, next, previous, results, so the text p lands in
  // previous.
  const auto array_form = read_alpha_list_page(R"([2,null,"p",[]])");
  ASSERT_TRUE(array_form) << array_form.error().full_text();
  EXPECT_EQ(array_form->count, 2);
  EXPECT_EQ(array_form->previous, "p");
}

}  // namespace
}  // namespace signalyard::wqb::client
