/*
 * Checks how a submit response body is read and how its self-correlation records become named
 * rows. The row test goes through table_of, which wraps records in a full body, reads it, converts
 * it and writes JSON for comparison. The reading test looks only at whether a body is accepted.
 */
#include "wqb/client/alpha_submit.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/writer.h"

namespace signalyard::wqb::client {
namespace {

std::string table_of(const std::string& records) {
  // The schema lists no properties, so only a value's position can decide which field it fills.
  const std::string body =
      R"({"is":{"selfCorrelated":{"schema":{"name":"s","title":"S","properties":[]},"records":)" +
      records + "}}}";
  auto read = read_alpha_submit_response(body);
  // Returning the failure as text keeps the empty result from being dereferenced below and shows
  // the reason in the mismatch.
  if (!read) return "unreadable: " + read.error().message();
  return common::json::write(
      self_correlation_rows_from_recordset(*read->is.self_correlated).records);
}

TEST(SelfCorrelationRows, ReadByPosition) {
  struct Case {
    const char* records;
    const char* rows;
  };
  // A value of the wrong type gives null without shifting its neighbours: 7 in second place leaves
  // name null, while "0.53" in sixth becomes 0.53. Short rows are filled with nulls and a twelfth
  // value is dropped.
  const Case cases[] = {
      {R"([["A1",7,"EQUITY","USA","TOP3000","0.53",1.9]])",
       R"([{"id":"A1","name":null,"instrumentType":"EQUITY","region":"USA","universe":"TOP3000",)"
       R"("correlation":0.53,"sharpe":1.9,"returns":null,"turnover":null,"fitness":null,)"
       R"("margin":null}])"},
      {R"([[]])",
       R"([{"id":null,"name":null,"instrumentType":null,"region":null,"universe":null,)"
       R"("correlation":null,"sharpe":null,"returns":null,"turnover":null,"fitness":null,)"
       R"("margin":null}])"},
      {R"([["a","b","c","d","e",1,2,3,4,5,6,"twelfth"]])",
       R"([{"id":"a","name":"b","instrumentType":"c","region":"d","universe":"e",)"
       R"("correlation":1.0,"sharpe":2.0,"returns":3.0,"turnover":4.0,"fitness":5.0,)"
       R"("margin":6.0}])"},
      // Texts that are not decimal numbers as a whole, and values of other types.
      {R"([[null,true,{},[],1,"0.5 ","nan","1e2","-2.5E-1",null,false]])",
       R"([{"id":null,"name":null,"instrumentType":null,"region":null,"universe":null,)"
       R"("correlation":null,"sharpe":null,"returns":100.0,"turnover":-0.25,"fitness":null,)"
       R"("margin":null}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(table_of(c.records), c.rows) << c.records;
}

TEST(AlphaSubmitResponse, StrictReading) {
  struct Case {
    const char* body;
    bool readable;
  };
  // Unknown keys and a null selfCorrelated are accepted; a missing "is", trailing text, a repeated
  // key, or a table lacking its title or records is refused.
  const Case cases[] = {
      {R"({"is":{}})", true},
      {R"({"is":{"checks":[],"selfCorrelated":null}})", true},
      {R"({"is":{"checks":[]},"other":1})", true},
      {R"({})", false},
      {"null", false},
      {R"({"is":{}} x)", false},
      {R"({"is":{"checks":[]},"is":{}})", false},
      {R"({"is":{"selfCorrelated":{"schema":{"name":"s","properties":[]},"records":[]}}})", false},
      {R"({"is":{"selfCorrelated":{"schema":{"name":"s","title":"S","properties":[]}}}})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_alpha_submit_response(c.body).has_value(), c.readable) << c.body;
  }
}

}  // namespace
}  // namespace signalyard::wqb::client
