/*
 * Checks the data-field catalogue client from its query text up to the paged fetch. The first
 * tests call helpers directly with literal input; the fetch tests run fetch_data_fields against
 * CatalogueBrain, a fake platform that records the requests it gets. Pauses between pages go
 * through an injected sleeper, so paging runs without waiting, and a sleeper can also act between
 * two pages by scripting answers or requesting a stop. Each fetch case builds its own fake,
 * because requests and logins are compared as totals.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "common/url.h"
#include "wqb/client/discovery.h"
#include "wqb/client/discovery_test_fixture.h"

namespace signalyard::wqb::client {
namespace {

TEST(NormalizeDatasetId, TrimsUnicodeWhiteSpaceAndDefaults) {
  const std::pair<const char*, const char*> cases[] = {
      {"fundamental6", "fundamental6"}, {"  model77 \t", "model77"},
      {"\u3000pv1\u00A0\n", "pv1"},     {"", "analyst4"},
      {" \u2003 ", "analyst4"},         {"a b", "a b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_dataset_id(in), out) << in;
}

TEST(DataFieldQuery, PairsInTheirOrderWithTheDatasetAndSearch) {
  DataFieldSelection selection{.instrument_type = "EQUITY",
                               .region = "USA",
                               .delay = 1,
                               .universe = "TOP3000",
                               .dataset_id = "fundamental6",
                               .search = std::nullopt};
  // Runs the full chain from selection to query object to pairs to text, so trimming, defaults and
  // encoding are seen together in one string.
  const auto query_text = [](const DataFieldSelection& s, std::uint64_t offset) {
    return common::build_query(data_fields_query_pairs(build_data_field_query(s, offset)));
  };
  EXPECT_EQ(query_text(selection, 0),
            "instrumentType=EQUITY&region=USA&delay=1&universe=TOP3000&limit=50&offset=0"
            "&dataset.id=fundamental6");

  struct Case {
    const char* name;
    std::string dataset_id;
    std::optional<std::string> search;
    std::int32_t delay;
    std::string region;
    const char* expected;
  };
  // Blank values are treated differently by field: a blank data set is replaced by analyst4, a
  // blank search is dropped, and an empty region is still sent as "region=". Encoding is the form
  // kind: "A&B C" becomes A%26B+C, with the ampersand escaped and the space as a plus, and the
  // slash of "a/b" becomes %2F.
  const Case cases[] = {
      {"blank data set", "  ", std::nullopt, 1, "USA",
       "instrumentType=EQUITY&region=USA&delay=1&universe=TOP3000&limit=50&offset=100"
       "&dataset.id=analyst4"},
      {"blank search", "pv1", "   ", 0, "CHN",
       "instrumentType=EQUITY&region=CHN&delay=0&universe=TOP3000&limit=50&offset=100"
       "&dataset.id=pv1"},
      {"search with blanks around", " pv1 ", " close ", -1, "A&B C",
       "instrumentType=EQUITY&region=A%26B+C&delay=-1&universe=TOP3000&limit=50&offset=100"
       "&dataset.id=pv1&search=close"},
      {"empty region", "pv1", "a/b", 1, "",
       "instrumentType=EQUITY&region=&delay=1&universe=TOP3000&limit=50&offset=100"
       "&dataset.id=pv1&search=a%2Fb"},
  };
  // Every case starts from a fresh copy of the base selection, so a changed delay or region does
  // not leak into the next one.
  for (const auto& c : cases) {
    DataFieldSelection s = selection;
    s.dataset_id = c.dataset_id;
    s.search = c.search;
    s.delay = c.delay;
    s.region = c.region;
    EXPECT_EQ(query_text(s, 100), c.expected) << c.name;
  }

  const auto request =
      build_data_fields_request("http://h:1/api", build_data_field_query(selection, 0));
  // rfind with position 0 can match only at the start, which makes this a prefix test. It also
  // shows that the /api path of the base URL is kept in front of /data-fields.
  EXPECT_EQ(request.url.rfind("http://h:1/api/data-fields?instrumentType=EQUITY&", 0), 0u);
}

// Success is the range 200 to 299: 299 passes while 199 and 300 fail. A body of white space alone,
// U+3000 included, is left out of the message. Other bodies are quoted untrimmed, so "  padded  "
// gives three spaces after "body:", one from the separator and two of its own.
TEST(EnsureSuccessStatus, TextsOfFailingStatuses) {
  struct Case {
    int status;
    std::string body;
    const char* expected;  // nullptr: success
  };
  const Case cases[] = {
      {200, "anything", nullptr},
      {204, "", nullptr},
      {299, "", nullptr},
      {401, "", "GET /data-fields returned error status: 401 Unauthorized"},
      {403, " \n\t\u3000", "GET /data-fields returned error status: 403 Forbidden"},
      {404, "{\"detail\":\"Not found.\"}",
       "GET /data-fields returned error status: 404 Not Found, body: {\"detail\":\"Not found.\"}"},
      {429, "", "GET /data-fields returned error status: 429 Too Many Requests"},
      {500, "  padded  ",
       "GET /data-fields returned error status: 500 Internal Server Error, body:   padded  "},
      {502, "", "GET /data-fields returned error status: 502 Bad Gateway"},
      {503, "", "GET /data-fields returned error status: 503 Service Unavailable"},
      {300, "", "GET /data-fields returned error status: 300 Multiple Choices"},
      {199, "", "GET /data-fields returned error status: 199 <unknown status code>"},
      {599, "x", "GET /data-fields returned error status: 599 <unknown status code>, body: x"},
  };
  for (const auto& c : cases) {
    const auto result =
        ensure_success_status(static_cast<std::uint16_t>(c.status), c.body, "GET /data-fields");
    if (c.expected == nullptr) {
      EXPECT_TRUE(result) << c.status;
    } else {
      // Must be an ASSERT, since the lines below read error(), which a success does not hold.
      ASSERT_FALSE(result) << c.status;
      EXPECT_EQ(result.error().message(), c.expected);
      // A chain of one entry means that the message is the complete error, with no cause wrapped
      // beneath it.
      EXPECT_EQ(result.error().chain().size(), 1u);
    }
  }
  // A long body is quoted whole.
  const std::string long_body(5000, 'z');
  EXPECT_EQ(ensure_success_status(500, long_body, "GET /data-sets").error().message(),
            "GET /data-sets returned error status: 500 Internal Server Error, body: " + long_body);
}

// Starts from one valid record and changes a single key at a time, so a refused page can be traced
// to that key.
TEST(DataFieldRecords, ReadingRules) {
  const std::string field = fakes::fake_data_field("close");
  // The record text is pasted into the page unparsed. One bad record therefore makes the reading
  // of the whole page fail.
  const auto page = [](const std::string& results) {
    return json::read_text<DataFieldsResponseDto>(R"({"count":1,"results":[)" + results + "]}");
  };
  const auto ok = page(field);
  ASSERT_TRUE(ok) << ok.error().full_text();
  EXPECT_EQ(ok->results[0].dataset,
            (NamedResourceDto{"analyst4", "Analyst Estimate Data for Equity"}));
  EXPECT_EQ(ok->results[0].user_count, 12);

  // An empty value removes the key. Other values are parsed as JSON text, so "null" stores a null
  // and a string must bring its own quotes, as in "\"x\"".
  const auto with = [&](const std::string& key, const std::string& value) {
    nlohmann::json v = nlohmann::json::parse(field);
    if (value.empty()) {
      v.erase(key);
    } else {
      v[key] = nlohmann::json::parse(value);
    }
    return v.dump();
  };
  for (const char* optional :
       {"description", "coverage", "dateCoverage", "userCount", "alphaCount"}) {
    EXPECT_TRUE(page(with(optional, ""))) << optional << " missing";
    EXPECT_TRUE(page(with(optional, "null"))) << optional << " null";
  }
  // Keys outside the optional list above must be present and not null: themes fails both ways.
  // Types are strict too: userCount refuses 12.0 although it equals 12, and delay refuses the text
  // "1". A subcategory with nothing but an id is also refused.
  const std::pair<const char*, const char*> failing[] = {
      {"themes", ""},      {"themes", "null"},    {"userCount", "12.0"},
      {"dataset", "null"}, {"category", "\"x\""}, {"subcategory", R"({"id":"s"})"},
      {"delay", "\"1\""},  {"type", ""},          {"coverage", "\"0.5\""},
  };
  for (const auto& [key, value] : failing) {
    EXPECT_FALSE(page(with(key, value))) << key << " " << value;
  }
  EXPECT_FALSE(page(R"({"id":"a","id":"b"})"));
  // A page may also come as an array whose elements are taken by position, here 0 for the count
  // and an empty list for the results.
  EXPECT_TRUE(json::read_text<DataFieldsResponseDto>(R"([0,[]])"));
}

using testing::CatalogueBrain;

// The blanks around the data set id have to be trimmed on the way out: the paging test expects
// dataset.id=analyst4 in the request.
DataFieldSelection usa_selection() {
  return {.instrument_type = "EQUITY",
          .region = "USA",
          .delay = 1,
          .universe = "TOP3000",
          .dataset_id = " analyst4 ",
          .search = std::nullopt};
}

// The id tells the position, f000, f001 and so on, so tests can check order by index. The ids must
// differ, because paging ends with an error when records come a second time.
std::vector<std::string> numbered_fields(int n) {
  std::vector<std::string> fields;
  for (int i = 0; i < n; ++i) fields.push_back(fakes::fake_data_field(fmt::format("f{:03}", i)));
  return fields;
}

// Records the pauses instead of waiting.
struct RecordingSleeper {
  // Shared, because the sleeper is handed over to the fetch: its closure holds the same list,
  // which the test reads afterwards.
  std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  Sleeper sleeper() {
    return [pauses = pauses](std::stop_token, std::chrono::milliseconds d) {
      pauses->push_back(d);
      // Reports a pause that was not cut short, so paging goes on.
      return true;
    };
  }
};

// With 120 fields and pages of 50 the requests go out at offsets 0, 50 and 100. The third page
// brings 20 records and ends the loop, so there are two pauses and none after the last page.
TEST(FetchDataFields, PagesThroughTheFieldsInOrderWithPausesBetweenPages) {
  CatalogueBrain fake;
  fake.catalogue->set_data_fields(numbered_fields(120));
  RecordingSleeper sleep;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> observed;
  const auto fields = fetch_data_fields(fake.context, usa_selection(),
                                        [&](std::uint64_t collected, std::uint64_t total) {
                                          // The observer gets the running total after a page has
                                          // been added, together with the reported count: 50, 100
                                          // and then 120 of 120.
                                          observed.emplace_back(collected, total);
                                        },
                                        {.stop = {}, .sleep = sleep.sleeper()});
  ASSERT_TRUE(fields) << fields.error().full_text();
  ASSERT_EQ(fields->size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ((*fields)[i].id, fmt::format("f{:03}", i));
  EXPECT_TRUE((*fields)[0].themes.empty());
  EXPECT_EQ(*sleep.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2),
                                                                   std::chrono::seconds(2)}));
  EXPECT_EQ(observed, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                          {50, 120}, {100, 120}, {120, 120}}));
  const auto sent = fake.brain.requests_to("GET", "/data-fields");
  ASSERT_EQ(sent.size(), 3u);
  for (int page = 0; page < 3; ++page) {
    EXPECT_EQ(sent[page].query,
              fmt::format("instrumentType=EQUITY&region=USA&delay=1&universe=TOP3000&limit=50"
                          "&offset={}&dataset.id=analyst4",
                          page * 50));
  }
}

// Paging ends when the records collected reach the first count or when a page is short. With 100
// records and count 120, two full pages give 100, less than 120, so a third request finds an empty
// page. With 70 records and count 1000, the second page holds 20 and ends it. A count of 0 or -5
// is reached by the first page.
TEST(FetchDataFields, StopRuleFollowsTheFirstCount) {
  struct Case {
    const char* name;
    int records;
    std::optional<std::int64_t> count;
    std::size_t requests;
    std::size_t fields;
  };
  const Case cases[] = {
      {"one full page, count 50", 50, 50, 1, 50},
      {"one full page, count 0", 120, 0, 1, 50},
      {"one full page, negative count", 120, -5, 1, 50},
      {"a full last page, then an empty one", 100, 120, 3, 100},
      {"count larger than delivered ends on the short page", 70, 1000, 2, 70},
      {"an empty first page", 0, 10, 1, 0},
  };
  for (const auto& c : cases) {
    CatalogueBrain fake;
    // The second argument makes the fake report a count that need not match the records it holds.
    fake.catalogue->set_data_fields(numbered_fields(c.records), c.count);
    RecordingSleeper sleep;
    int observer_calls = 0;
    const auto fields = fetch_data_fields(fake.context, usa_selection(),
                                          [&](std::uint64_t, std::uint64_t) { ++observer_calls; },
                                          {.stop = {}, .sleep = sleep.sleeper()});
    ASSERT_TRUE(fields) << c.name << ": " << fields.error().full_text();
    EXPECT_EQ(fields->size(), c.fields) << c.name;
    EXPECT_EQ(fake.brain.count("GET", "/data-fields"), c.requests) << c.name;
    EXPECT_EQ(sleep.pauses->size(), c.requests - 1) << c.name;
    // Rounds up to the number of pages that held records: 70 gives 119 / 50 = 2, and 0 gives 0. An
    // empty page does not call the observer, so the case with 100 fields has three requests but
    // two calls.
    EXPECT_EQ(observer_calls, static_cast<int>(c.fields + 49) / 50) << c.name;
  }
}

// Each answer is a full page and the count is far out of reach, so neither stop rule can end the
// loop. The repeated records at offset 50 do, on the second request.
TEST(FetchDataFields, APlatformThatIgnoresTheOffsetEndsWithAnError) {
  CatalogueBrain fake;
  fake.catalogue->set_data_fields(numbered_fields(60), 1'000'000'000);
  {
    // The flag is changed under the catalogue's mutex, and the inner block releases it before the
    // fetch makes the fake answer.
    std::lock_guard lock(fake.catalogue->mutex);
    fake.catalogue->ignore_offset = true;
  }
  RecordingSleeper sleep;
  const auto fields =
      fetch_data_fields(fake.context, usa_selection(), {}, {.stop = {}, .sleep = sleep.sleeper()});
  ASSERT_FALSE(fields);
  EXPECT_EQ(fields.error().message(),
            "GET /data-fields answered offset 50 with records it had already sent");
  EXPECT_EQ(fake.brain.count("GET", "/data-fields"), 2u);
}

TEST(FetchDataFields, ReloginOnAPageAndFailures) {
  using fakes::FakeAnswer;
  struct Case {
    const char* name;
    std::vector<FakeAnswer> second_page;  // scripted after the first page was answered
    // Counts the whole fetch, first login included, so 2 means one new login after a rejection.
    std::size_t logins;
    const char* error;  // nullptr: success with all 120 fields
  };
  // A page is retried once after a new login: the second 401 becomes the error instead of causing
  // a third login. The 403 with another body does not lead to a login at all.
  const Case cases[] = {
      {"401 then 200 continues", {FakeAnswer::json("", 401)}, 2, nullptr},
      {"401 twice",
       {FakeAnswer::json("", 401), FakeAnswer::json(" ", 401)},
       2,
       "GET /data-fields returned error status: 401 Unauthorized"},
      {"403 other",
       {FakeAnswer::json("nope", 403)},
       1,
       "GET /data-fields returned error status: 403 Forbidden, body: nope"},
      {"themes null",
       {FakeAnswer::json(R"({"count":120,"results":[{"id":"x","themes":null}]})")},
       1,
       "failed to parse GET /data-fields response"},
  };
  for (const auto& c : cases) {
    CatalogueBrain fake;
    fake.catalogue->set_data_fields(numbered_fields(120));
    // A copy, since the table is const and the sleeper empties the list.
    auto answers = c.second_page;
    const auto fields =
        fetch_data_fields(fake.context, usa_selection(), {},
                          {.stop = {}, .sleep = [&](std::stop_token, std::chrono::milliseconds) {
                             // The sleeper first runs after page one has been answered, so the
                             // scripted answers meet the request for offset 50. Scripted before
                             // the fetch, they would hit the first page.
                             for (auto& answer : answers)
                               fake.brain.script("GET", "/data-fields", answer);
                             // Keeps the second pause from scripting the same answers again for
                             // the third page.
                             answers.clear();
                             return true;
                           }});
    if (c.error == nullptr) {
      ASSERT_TRUE(fields) << c.name << ": " << fields.error().full_text();
      EXPECT_EQ(fields->size(), 120u) << c.name;
      // Index 50 is the first record of the retried page. Finding f050 there shows that the retry
      // kept its offset and neither skipped nor repeated records.
      EXPECT_EQ((*fields)[50].id, "f050") << c.name;
    } else {
      ASSERT_FALSE(fields) << c.name;
      EXPECT_EQ(fields.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(fake.logins(), c.logins) << c.name;
  }
}

TEST(FetchDataFields, StopsBetweenPagesAndRefusesAnInvalidBaseUrl) {
  {
    CatalogueBrain fake;
    fake.catalogue->set_data_fields(numbered_fields(120));
    std::stop_source stop;
    const auto fields = fetch_data_fields(
        fake.context, usa_selection(), {},
        {.stop = stop.get_token(), .sleep = [&](std::stop_token token, std::chrono::milliseconds) {
           // The stop arrives during the first pause, so the page already fetched is given up and
           // the result is an error, not a partial list.
           stop.request_stop();
           return !token.stop_requested();
         }});
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error().message(), "GET /data-fields paging was stopped");
    EXPECT_EQ(fake.brain.count("GET", "/data-fields"), 1u);
  }
  {
    CatalogueBrain fake;
    fake.context.config.api_base_url = "not a url";
    const auto fields = fetch_data_fields(fake.context, usa_selection());
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error().message(), "failed to build GET /data-fields request");
    // The URL is checked before the session is used, so a bad base URL does not cost a login.
    EXPECT_EQ(fake.logins(), 0u);
  }
}

}  // namespace
}  // namespace signalyard::wqb::client
