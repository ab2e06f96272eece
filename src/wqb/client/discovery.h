// BRAIN data discovery: the data sets of one setting combination (GET /data-sets) and the data
// fields of one data set (GET /data-fields, paged), with the records both calls share and the
// success-status check of their answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json/record.h"
#include "common/url.h"

namespace signalyard::wqb::session {
struct BrainClientContext;
}

namespace signalyard::wqb::client {

namespace json = common::json;

// A reference to a named platform resource (a data set's category; a data field's data set,
// category and subcategory). Both texts are required; a field of this type that may be absent
// is made optional by its record.
struct NamedResourceDto {
  std::string id;
  std::string name;

  friend bool operator==(const NamedResourceDto&, const NamedResourceDto&) = default;
};
inline auto json_record(json::Tag<NamedResourceDto>) {
  using R = NamedResourceDto;
  return json::record<R>("NamedResourceDto", json::field("id", &R::id),
                         json::field("name", &R::name));
}

inline constexpr std::string_view kDataSetsLabel = "GET /data-sets";
inline constexpr std::string_view kDataFieldsLabel = "GET /data-fields";

// The data set whose fields a request names when its own id is blank.
inline constexpr std::string_view kDefaultDatasetId = "analyst4";

// Records per data-field page, and the pause between two pages.
inline constexpr std::uint64_t kDataFieldPageSize = 50;
inline constexpr std::chrono::milliseconds kDataFieldPagePause{2000};

// ---- status check ----

// Success for a status from 200 to 299 (the body is not looked at). Otherwise the error
// "{label} returned error status: {status text}", followed by ", body: " and the body exactly
// as received when the body holds anything but white space. The message has no cause; the
// kind is the status's (common::error_kind_of_http_status).
common::Status ensure_success_status(std::uint16_t status, std::string_view body,
                                     std::string_view label);

// ---- data sets ----

// The argument `query` of brain_get_data_sets. Texts are used exactly as given.
struct DataSetQuery {
  std::string instrument_type;
  std::string region;
  std::int32_t delay = 0;
  std::string universe;
};
inline auto json_record(json::Tag<DataSetQuery>) {
  using R = DataSetQuery;
  return json::record<R>("DataSetQuery", json::field("instrumentType", &R::instrument_type),
                         json::field("region", &R::region), json::field("delay", &R::delay),
                         json::field("universe", &R::universe));
}

// One research paper of a data set.
struct ResearchPaperDto {
  std::optional<std::string> type;
  std::optional<std::string> title;
  std::optional<std::string> url;
};
inline auto json_record(json::Tag<ResearchPaperDto>) {
  using R = ResearchPaperDto;
  return json::record<R>("ResearchPaperDto", json::field("type", &R::type),
                         json::field("title", &R::title), json::field("url", &R::url));
}

// One data set as the platform describes it (16 fields).
struct DataSetDto {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  NamedResourceDto category;
  NamedResourceDto subcategory;
  std::string region;
  std::int32_t delay = 0;
  std::string universe;
  std::optional<double> date_coverage;
  std::optional<double> coverage;
  std::optional<double> value_score;
  std::optional<std::int64_t> user_count;
  std::optional<std::int64_t> alpha_count;
  std::optional<std::int64_t> field_count;
  std::vector<nlohmann::json> themes;  // required, then dropped by the conversion
  std::vector<ResearchPaperDto> research_papers;
};
inline auto json_record(json::Tag<DataSetDto>) {
  using R = DataSetDto;
  return json::record<R>(
      "DataSetDto", json::field("id", &R::id), json::field("name", &R::name),
      json::field("description", &R::description), json::field("category", &R::category),
      json::field("subcategory", &R::subcategory), json::field("region", &R::region),
      json::field("delay", &R::delay), json::field("universe", &R::universe),
      json::field("dateCoverage", &R::date_coverage), json::field("coverage", &R::coverage),
      json::field("valueScore", &R::value_score), json::field("userCount", &R::user_count),
      json::field("alphaCount", &R::alpha_count), json::field("fieldCount", &R::field_count),
      json::field("themes", &R::themes), json::field("researchPapers", &R::research_papers));
}

// The body of GET /data-sets.
struct DataSetsResponseDto {
  std::int64_t count = 0;
  std::vector<DataSetDto> results;
};
inline auto json_record(json::Tag<DataSetsResponseDto>) {
  using R = DataSetsResponseDto;
  return json::record<R>("DataSetsResponseDto", json::field("count", &R::count),
                         json::field("results", &R::results));
}

// What the page receives: every field of a research paper, its kind under "paper_type".
struct ResearchPaperRecord {
  std::optional<std::string> paper_type;
  std::optional<std::string> title;
  std::optional<std::string> url;
};
inline auto json_record(json::Tag<ResearchPaperRecord>) {
  using R = ResearchPaperRecord;
  return json::record<R>("ResearchPaperRecord", json::field("paper_type", &R::paper_type),
                         json::field("title", &R::title), json::field("url", &R::url));
}

// A data set as the page receives it: every field of DataSetDto but `themes`.
struct DataSetRecord {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  NamedResourceDto category;
  NamedResourceDto subcategory;
  std::string region;
  std::int32_t delay = 0;
  std::string universe;
  std::optional<double> date_coverage;
  std::optional<double> coverage;
  std::optional<double> value_score;
  std::optional<std::int64_t> user_count;
  std::optional<std::int64_t> alpha_count;
  std::optional<std::int64_t> field_count;
  std::vector<ResearchPaperRecord> research_papers;
};
inline auto json_record(json::Tag<DataSetRecord>) {
  using R = DataSetRecord;
  return json::record<R>(
      "DataSetRecord", json::field("id", &R::id), json::field("name", &R::name),
      json::field("description", &R::description), json::field("category", &R::category),
      json::field("subcategory", &R::subcategory), json::field("region", &R::region),
      json::field("delay", &R::delay), json::field("universe", &R::universe),
      json::field("dateCoverage", &R::date_coverage), json::field("coverage", &R::coverage),
      json::field("valueScore", &R::value_score), json::field("userCount", &R::user_count),
      json::field("alphaCount", &R::alpha_count), json::field("fieldCount", &R::field_count),
      json::field("researchPapers", &R::research_papers));
}

// The result of brain_get_data_sets: the platform's count and its data sets in its order.
struct DataSetsResult {
  std::int64_t count = 0;
  std::vector<DataSetRecord> results;
};
inline auto json_record(json::Tag<DataSetsResult>) {
  using R = DataSetsResult;
  return json::record<R>("DataSetsResult", json::field("count", &R::count),
                         json::field("results", &R::results));
}

// Moves every data set over without its `themes`; the count is kept as the platform sent it.
DataSetsResult convert_data_sets(DataSetsResponseDto response);

// instrumentType, region, delay, universe: the four pairs of GET /data-sets, in this order.
common::QueryPairs data_sets_query_pairs(const DataSetQuery& query);

// GET {base}/data-sets?{pairs}, with no header of its own.
common::HttpRequest build_data_sets_request(std::string_view api_base_url,
                                            const DataSetQuery& query);

// One GET /data-sets through the session (one forced re-login and resend after a rejection),
// the status check and the reading of the whole answer, converted for the page. Errors: the
// session's texts, "failed to call ..." / "failed to read ... response body", the text of
// ensure_success_status and "failed to parse GET /data-sets response".
common::Result<DataSetsResult> fetch_data_sets(const session::BrainClientContext& context,
                                               const DataSetQuery& query);

// ---- data fields ----

struct DataFieldDto {
  std::string id;
  std::optional<std::string> description;
  NamedResourceDto dataset;
  NamedResourceDto category;
  NamedResourceDto subcategory;
  std::string region;
  std::int32_t delay = 0;
  std::string universe;
  std::string type;
  std::optional<double> date_coverage;
  std::optional<double> coverage;
  std::optional<std::int64_t> user_count;
  std::optional<std::int64_t> alpha_count;
  // Read to check the record, emptied as soon as a page has been read.
  std::vector<nlohmann::json> themes;
};
inline auto json_record(json::Tag<DataFieldDto>) {
  using R = DataFieldDto;
  return json::record<R>(
      "DataFieldDto", json::field("id", &R::id), json::field("description", &R::description),
      json::field("dataset", &R::dataset), json::field("category", &R::category),
      json::field("subcategory", &R::subcategory), json::field("region", &R::region),
      json::field("delay", &R::delay), json::field("universe", &R::universe),
      json::field("type", &R::type), json::field("dateCoverage", &R::date_coverage),
      json::field("coverage", &R::coverage), json::field("userCount", &R::user_count),
      json::field("alphaCount", &R::alpha_count), json::field("themes", &R::themes));
}

struct DataFieldsResponseDto {
  std::int64_t count = 0;
  std::vector<DataFieldDto> results;
};
inline auto json_record(json::Tag<DataFieldsResponseDto>) {
  using R = DataFieldsResponseDto;
  return json::record<R>("DataFieldsResponseDto", json::field("count", &R::count),
                         json::field("results", &R::results));
}

// What selects the data fields of a stage-1 run: the run's settings, its data set and an
// optional search text, all as the request gives them.
struct DataFieldSelection {
  std::string instrument_type;
  std::string region;
  std::int32_t delay = 0;
  std::string universe;
  std::string dataset_id;
  std::optional<std::string> search;
};

// The query of one data-field page.
struct DataFieldQuery {
  std::string instrument_type;
  std::string region;
  std::int32_t delay = 0;
  std::string universe;
  std::string dataset_id;             // normalized
  std::optional<std::string> search;  // trimmed; none when blank
  std::uint64_t limit = kDataFieldPageSize;
  std::uint64_t offset = 0;
};

// The id with leading and trailing Unicode white space removed; "analyst4" when nothing is
// left.
std::string normalize_dataset_id(std::string_view dataset_id);

DataFieldQuery build_data_field_query(const DataFieldSelection& selection, std::uint64_t offset);

// instrumentType, region, delay, universe, limit, offset, then dataset.id (unless blank) and
// search (when present and not blank).
common::QueryPairs data_fields_query_pairs(const DataFieldQuery& query);

// GET {base}/data-fields?{pairs}, with no header of its own.
common::HttpRequest build_data_fields_request(std::string_view api_base_url,
                                              const DataFieldQuery& query);

// Told after each non-empty page: the records collected so far and the platform's total.
using DataFieldPageObserver = std::function<void(std::uint64_t collected, std::uint64_t total)>;

// Waits the given time unless the stop token is triggered first; false when stopped.
using Sleeper = std::function<bool(std::stop_token, std::chrono::milliseconds)>;

struct DataFieldFetchOptions {
  // Ends the fetch between pages (and aborts a request in flight).
  std::stop_token stop;
  // The pause between pages; common::sleep_for when empty.
  Sleeper sleep;
};

// Pages through GET /data-fields, 50 records a page with a pause between pages, until a page
// holds fewer than 50 records or the count of the first page is reached (so at most
// count / 50 pages, rounded up, and never fewer than one). Every page goes through the session
// (one forced re-login and resend after a rejection) and the status check. The fetch fails,
// dropping what it collected, on the first failing page, when the platform answers a page with
// records that were all delivered before (an offset it does not honour), and when it is
// stopped. The records come back in the platform's order with `themes` emptied.
common::Result<std::vector<DataFieldDto>> fetch_data_fields(
    const session::BrainClientContext& context, const DataFieldSelection& selection,
    const DataFieldPageObserver& observer = {}, const DataFieldFetchOptions& options = {});

}  // namespace signalyard::wqb::client
