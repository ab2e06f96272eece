/*
 * Checks how failures from the simulation endpoint are read and turned into a final snapshot. One
 * test reads error bodies, where a missing detail is fine but a malformed body is an error. The
 * other compares status words, then reads a SimulationDto and passes it to
 * simulation_error_snapshot, which sets its own status and progress and takes the other checked
 * fields from the record.
 */
#include "wqb/client/simulation_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace signalyard::wqb::client {
namespace {

using ::testing::HasSubstr;

TEST(SimulationErrorBody, DetailOrAReadError) {
  struct Case {
    const char* body;
    std::optional<std::string> detail;
    const char* error;  // null: reads
  };
  // No detail and no readable body are separate results: {} and a null detail read as none, while
  // plain text such as "Too Many Requests" fails. Keys match by exact case, so "Detail" is
  // ignored. A one-element array is the positional form of the record.
  const Case cases[] = {
      {R"({"detail": "SIMULATION_LIMIT_EXCEEDED"})", "SIMULATION_LIMIT_EXCEEDED", nullptr},
      {R"({"detail":"Rate \"limit\" \u8d85"})", "Rate \"limit\" \xE8\xB6\x85", nullptr},
      {R"({"detail": null})", std::nullopt, nullptr},
      {"{}", std::nullopt, nullptr},
      {R"({"message": "x", "Detail": "y"})", std::nullopt, nullptr},
      {R"(["only"])", "only", nullptr},
      {" {\"detail\":\"x\"}\r\n", "x", nullptr},
      {R"({"detail": 5})", std::nullopt, "detail: invalid type: integer `5`, expected a string"},
      {R"({"detail":"a","detail":"b"})", std::nullopt, "duplicate field `detail`"},
      {R"({"detail":"a"} {})", std::nullopt, "trailing characters"},
      {"[]", std::nullopt,
       "invalid length 0, expected struct SimulationApiErrorDto with 1 element"},
      {R"(["a","b"])", std::nullopt, "trailing characters"},
      {R"("text")", std::nullopt,
       R"(invalid type: string "text", expected struct SimulationApiErrorDto)"},
      {"Too Many Requests", std::nullopt, "expected value"},
      {"", std::nullopt, "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_simulation_api_error(c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(read->detail, c.detail);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_THAT(read.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(SimulationSnapshotFromError, StatusWordsAndTheSnapshot) {
  struct Case {
    std::optional<std::string> status;
    bool is_error;
  };
  // The whole word must match with only ASCII case ignored. Nothing is trimmed, a missing status
  // never matches, and an accented capital E does not count as E.
  const Case cases[] = {{"error", true},   {"ERROR", true},       {"Error", true},
                        {"eRrOr", true},   {"errors", false},     {"erro", false},
                        {" error", false}, {std::nullopt, false}, {"\xC3\x89RROR", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(simulation_status_is(c.status, "error"), c.is_error) << c.status.value_or("(none)");
  }
  EXPECT_TRUE(simulation_status_is("WARNING", "warning"));

  // The raw string needs the json delimiter because the expression rank(x) is followed by a quote,
  // which would end a plain raw string there.
  auto dto = json::read_text<SimulationDto>(
      R"json({"id":"sim1","type":"REGULAR","regular":"rank(x)","status":"ERROR","alpha":null,
          "message":"Attempted to use unknown variable \"x\"","progress":0.4,
          "settings":{"region":"USA","testPeriod":"P1Y","delay":1}})json");
  ASSERT_TRUE(dto.has_value()) << dto.error().message();
  // The record is moved into the call, so dto must not be read after this line.
  const SimulationSnapshot snapshot = simulation_error_snapshot(*std::move(dto));
  EXPECT_EQ(snapshot.status, "error");
  // The reported progress of 0.4 is replaced: a failed simulation counts as finished.
  EXPECT_EQ(snapshot.progress, 1.0);
  EXPECT_EQ(snapshot.id, "sim1");
  EXPECT_EQ(snapshot.type, "REGULAR");
  EXPECT_EQ(snapshot.regular, "rank(x)");
  // The platform's own spelling is kept beside the lower-case status set above.
  EXPECT_EQ(snapshot.raw_status, "ERROR");
  EXPECT_EQ(snapshot.alpha, std::nullopt);
  EXPECT_EQ(snapshot.message, "Attempted to use unknown variable \"x\"");
  ASSERT_TRUE(snapshot.settings.has_value());
  EXPECT_EQ(snapshot.settings->region, "USA");
  EXPECT_EQ(snapshot.settings->delay, 1);

  // The simulation's id is required; its settings may be null.
  EXPECT_THAT(json::read_text<SimulationDto>(R"({"status":"ERROR"})").error().message(),
              HasSubstr("missing field `id`"));
  auto bare = json::read_text<SimulationDto>(R"({"id":"s","settings":null})");
  ASSERT_TRUE(bare.has_value());
  // Passing the record without a move leaves bare intact. Fields missing from it stay none in the
  // snapshot.
  const SimulationSnapshot minimal = simulation_error_snapshot(*bare);
  EXPECT_EQ(minimal.raw_status, std::nullopt);
  EXPECT_EQ(minimal.settings, std::nullopt);
}

}  // namespace
}  // namespace signalyard::wqb::client
