/*
 * Checks how a PnL answer becomes a list of rows, each with an optional date and an optional
 * figure. The bodies are parsed first and passed on as JSON values, in the several shapes the
 * function accepts. Single cells are treated leniently and end up empty when they do not fit,
 * while the containers around them and the schema are strict and fail the whole read.
 */
#include "wqb/client/alpha_pnl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace signalyard::wqb::client {
namespace {

// A complete schema, so bodies built with it pass or fail on their other parts.
constexpr const char* kSchema =
    R"({"name":"pnl","title":"PnL","properties":[{"name":"date","title":"Date","type":"date"}]})";

// Opens the root object and leaves it open: rest must begin with a comma and supply the closing
// brace.
std::string with_schema(const std::string& rest) {
  return std::string(R"({"schema":)") + kSchema + rest;
}

TEST(PnlRecordset, ReadsTheTypedAndTheByKeyForms) {
  using R = PnlRecordRow;
  struct Case {
    std::string body;
    std::vector<R> records;
  };
  // A cell of the wrong kind gives an empty field and not an error. With date 5 beside Date d, the
  // key date is found first, its number is no text, and Date is not tried, so the row has no date.
  // A figure may be sent as text, so 12.5 in quotes is read, but nan, inf and a number with a
  // leading space give none.
  const Case cases[] = {
      {with_schema(R"(,"records":[["2024-01-02",1.5]]})"), {R{"2024-01-02", 1.5}}},
      {R"({"records":[["2024-01-02",1.5]]})", {R{"2024-01-02", 1.5}}},
      // The array root in the typed form, the schema in its array form too.
      {std::string("[") + R"(["pnl","PnL",[["date","Date","date"]]],[["d",2]]])", {R{"d", 2.0}}},
      {R"({"results":[{"date":"2024-01-02","pnl":"12.5"}]})", {R{"2024-01-02", 12.5}}},
      // "records" present: "results" is not consulted.
      {R"({"records":[],"results":[["d",1]]})", {}},
      // Object rows: the first present key decides, letter case counts.
      {R"({"records":[{"date":5,"Date":"d","value":3}]})", {R{std::nullopt, 3.0}}},
      {R"({"records":[{"Date":"d","PnL":2}]})", {R{"d", 2.0}}},
      {R"({"records":[{"pnl":null,"value":3}]})", {R{}}},
      {R"({"records":[{"DATE":"d","Pnl":3}]})", {R{}}},
      {R"({"records":[{}]})", {R{}}},
      {R"({"records":[{"date":"d","pnl":"nan"},{"date":"d","value":"inf"}]})",
       {R{"d", std::nullopt}, R{"d", std::nullopt}}},
      // Array rows, also mixed with object rows in the by-key form.
      {R"({"records":[[],["d"],[1,1],{"date":"e","pnl":4}]})",
       {R{}, R{"d", std::nullopt}, R{std::nullopt, 1.0}, R{"e", 4.0}}},
      {R"({"records":[["d"," 1"]]})", {R{"d", std::nullopt}}},
  };
  for (const Case& c : cases) {
    auto records = parse_pnl_recordset(nlohmann::json::parse(c.body));
    ASSERT_TRUE(records) << c.body << ": " << records.error().message();
    EXPECT_EQ(*records, c.records) << c.body;
  }
}

TEST(PnlRecordset, FailuresNameTheKindOfWhatWasFound) {
  struct Case {
    std::string body;
    std::string message;
  };
  // One bad row fails the whole list, even after a good one. A null under records is reported as a
  // wrong type and not taken as missing. An array root is accepted only in its exact two-element
  // form, so a third element makes it fail.
  const Case cases[] = {
      {"[1,2]", "pnl response root is not a JSON object"},
      {std::string("[") + kSchema + R"(,[["d",1]],3])", "pnl response root is not a JSON object"},
      {R"("x")", "pnl response root is not a JSON object"},
      {"null", "pnl response root is not a JSON object"},
      {R"({"rows":[]})", "pnl response missing records field"},
      {R"({"records":null})", "unsupported pnl records type: null"},
      {R"({"records":{}})", "unsupported pnl records type: object"},
      {R"({"results":"x"})", "unsupported pnl records type: string"},
      {R"({"records":[["d",1],"x"]})", "unsupported pnl record row type: string"},
      {R"({"records":[7]})", "unsupported pnl record row type: number"},
      {R"({"records":[true]})", "unsupported pnl record row type: bool"},
      {R"({"records":[null]})", "unsupported pnl record row type: null"},
  };
  for (const Case& c : cases) {
    auto records = parse_pnl_recordset(nlohmann::json::parse(c.body));
    ASSERT_FALSE(records) << c.body;
    EXPECT_EQ(records.error().message(), c.message) << c.body;
  }
}

// The schema may be left out, but once the key is there its value must read as a complete record,
// and null does not count as left out. The schema reader's message is passed on without an outer
// text.
TEST(PnlRecordset, AMalformedSchemaFailsEvenWithGoodRows) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"schema":null,"records":[["d",1]]})",
       "invalid type: null, expected struct AlphaTableSchemaDto"},
      {R"({"schema":{"name":"pnl","title":"PnL"},"records":[["d",1]]})",
       "missing field `properties`"},
      {R"({"schema":["pnl","PnL"],"records":[["d",1]]})",
       "invalid length 2, expected struct AlphaTableSchemaDto with 3 elements"},
      {R"({"schema":{"name":1,"title":"t","properties":[]},"records":[]})",
       "name: invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    auto records = parse_pnl_recordset(nlohmann::json::parse(c.body));
    ASSERT_FALSE(records) << c.body;
    EXPECT_EQ(records.error().message(), c.message) << c.body;
  }
}

}  // namespace
}  // namespace signalyard::wqb::client
