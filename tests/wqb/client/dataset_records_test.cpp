// The data-set list as the page receives it: GET /data-sets answer -> convert_data_sets ->
// JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "wqb/client/discovery.h"

namespace signalyard::wqb::client {
namespace {

// Runs the read, convert and write steps in one go, so the expectations compare the final text and
// not the structs in between.
std::string converted(const std::string& answer) {
  auto response = json::read_text<DataSetsResponseDto>(answer);
  // The message operand is evaluated only when the expectation fails, so error() is not called on
  // a successful read.
  EXPECT_TRUE(response.has_value()) << response.error().message();
  // EXPECT_TRUE records a failure but does not stop, so this return is what prevents dereferencing
  // an empty result.
  if (!response) return {};
  return json::write(convert_data_sets(std::move(*response)));
}

TEST(DataSetConversion, PageFormOfTheAnswer) {
  // The first entry mixes an object, an array and a string in themes, which must not make reading
  // fail. Its papers leave out different keys and vary their order. The second entry omits the
  // counts and coverage altogether and has nulls for description and dateCoverage.
  const std::string answer = R"({"count": 3, "next": null, "results": [
    {"id": "fundamental6", "name": "Company Fundamental Data", "description": "d",
     "category": {"id": "fundamental", "name": "Fundamental"},
     "subcategory": {"id": "fundamental-fundamental", "name": "Fundamental Data"},
     "region": "USA", "delay": 1, "universe": "TOP3000", "dateCoverage": 1, "coverage": 0.8,
     "valueScore": 2.5, "userCount": 12, "alphaCount": 3000, "fieldCount": 886,
     "themes": [{"id": "t", "multiplier": 1.5}, [1, 2], "x"],
     "researchPapers": [{"type": "research", "title": "A", "url": "https://example.com/a"},
                        {"title": "B"},
                        {"url": "u", "type": "其他"}]},
    {"id": "pv1", "name": "Price Volume", "description": null,
     "category": {"id": "pv", "name": "Price Volume"},
     "subcategory": {"id": "pv-pv", "name": "Price Volume"},
     "region": "USA", "delay": 0, "universe": "TOP3000", "dateCoverage": null,
     "themes": [], "researchPapers": []}]})";
  // Comparing whole text also fixes key order and number form: dateCoverage 1 comes out as 1.0
  // while delay stays 1. The keys next and themes are dropped, a paper's type becomes paper_type,
  // and omitted values appear as null, so the second entry has the same keys as the first.
  EXPECT_EQ(
      converted(answer),
      R"({"count":3,"results":[)"
      R"({"id":"fundamental6","name":"Company Fundamental Data","description":"d",)"
      R"("category":{"id":"fundamental","name":"Fundamental"},)"
      R"("subcategory":{"id":"fundamental-fundamental","name":"Fundamental Data"},)"
      R"("region":"USA","delay":1,"universe":"TOP3000","dateCoverage":1.0,"coverage":0.8,)"
      R"("valueScore":2.5,"userCount":12,"alphaCount":3000,"fieldCount":886,"researchPapers":[)"
      R"({"paper_type":"research","title":"A","url":"https://example.com/a"},)"
      R"({"paper_type":null,"title":"B","url":null},)"
      R"({"paper_type":"其他","title":null,"url":"u"}]},)"
      R"({"id":"pv1","name":"Price Volume","description":null,)"
      R"("category":{"id":"pv","name":"Price Volume"},)"
      R"("subcategory":{"id":"pv-pv","name":"Price Volume"},)"
      R"("region":"USA","delay":0,"universe":"TOP3000","dateCoverage":null,"coverage":null,)"
      R"("valueScore":null,"userCount":null,"alphaCount":null,"fieldCount":null,)"
      R"("researchPapers":[]}]})");

  // The count is the platform's, also when the list is empty.
  EXPECT_EQ(converted(R"({"count":7,"results":[]})"), R"({"count":7,"results":[]})");
}

}  // namespace
}  // namespace signalyard::wqb::client
