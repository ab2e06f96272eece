/*
 * Builds the queries for the BRAIN data-set and data-field listings, sends them through the
 * session and turns the answers into records. Both fetches handle an answer in the same order:
 * session error, status check, JSON reading; the first failure ends the call. Data sets come in
 * one request and are converted for the page. Data fields come page by page, and the offset, the
 * ids seen so far and the first page's count decide whether another request follows. That paging
 * state lives in the locals of one fetch, so separate fetches share none of it.
 */
#include "wqb/client/discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "common/http_status.h"
#include "common/json/reader.h"
#include "common/task_runtime.h"
#include "common/unicode.h"
#include "wqb/session/client.h"

namespace signalyard::wqb::client {
namespace {

// An int32 argument would be ambiguous between these two overloads, which is why callers widen
// `delay` to std::int64_t first.
std::string decimal(std::int64_t value) { return fmt::format("{}", value); }
std::string decimal(std::uint64_t value) { return fmt::format("{}", value); }

}  // namespace

common::Status ensure_success_status(std::uint16_t status, std::string_view body,
                                     std::string_view label) {
  if (status >= 200 && status <= 299) return {};
  if (common::trim_white_space(body).empty()) {
    return common::fail(common::http_status_error(
        status,
        fmt::format("{} returned error status: {}", label, common::http_status_text(status))));
  }
  return common::fail(
      common::http_status_error(status, fmt::format("{} returned error status: {}, body: {}", label,
                                                    common::http_status_text(status), body)));
}

// ---- data sets ----

common::QueryPairs data_sets_query_pairs(const DataSetQuery& query) {
  return {{"instrumentType", query.instrument_type},
          {"region", query.region},
          {"delay", decimal(std::int64_t{query.delay})},
          {"universe", query.universe}};
}

common::HttpRequest build_data_sets_request(std::string_view api_base_url,
                                            const DataSetQuery& query) {
  // The base is joined as it stands, so a base ending in a slash would give a path with two.
  return common::HttpRequest(
      common::HttpMethod::kGet,
      common::append_query(std::string(api_base_url) + "/data-sets", data_sets_query_pairs(query)));
}

// Takes the response by value and moves its texts out, so the caller hands over a response it no
// longer needs. `count` is not compared with the number of records.
DataSetsResult convert_data_sets(DataSetsResponseDto response) {
  DataSetsResult result;
  result.count = response.count;
  result.results.reserve(response.results.size());
  for (auto& set : response.results) {
    DataSetRecord record;
    record.id = std::move(set.id);
    record.name = std::move(set.name);
    record.description = std::move(set.description);
    record.category = std::move(set.category);
    record.subcategory = std::move(set.subcategory);
    record.region = std::move(set.region);
    record.delay = set.delay;
    record.universe = std::move(set.universe);
    record.date_coverage = set.date_coverage;
    record.coverage = set.coverage;
    record.value_score = set.value_score;
    record.user_count = set.user_count;
    record.alpha_count = set.alpha_count;
    record.field_count = set.field_count;
    record.research_papers.reserve(set.research_papers.size());
    for (auto& paper : set.research_papers) {
      // Filled by position: the three members share one type, so reordering ResearchPaperRecord
      // would still compile but put values under the wrong keys.
      record.research_papers.push_back(
          {std::move(paper.type), std::move(paper.title), std::move(paper.url)});
    }
    result.results.push_back(std::move(record));
  }
  return result;
}

common::Result<DataSetsResult> fetch_data_sets(const session::BrainClientContext& context,
                                               const DataSetQuery& query) {
  const std::string label(kDataSetsLabel);
  auto response = session::call_brain_endpoint(
      context, label, build_data_sets_request(context.config.api_base_url, query));
  if (!response) return tl::unexpected(std::move(response.error()));
  // The status is checked before parsing, because an error answer need not have the data-set
  // layout and would otherwise surface as a parse failure without its status.
  if (auto ok = ensure_success_status(response->status, response->body, label); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  auto parsed = json::read_text<DataSetsResponseDto>(response->body);
  if (!parsed) {
    return common::fail(
        std::move(parsed.error()).context("failed to parse " + label + " response"));
  }
  return convert_data_sets(std::move(*parsed));
}

// ---- data fields ----

std::string normalize_dataset_id(std::string_view dataset_id) {
  const std::string_view trimmed = common::trim_white_space(dataset_id);
  return std::string(trimmed.empty() ? kDefaultDatasetId : trimmed);
}

DataFieldQuery build_data_field_query(const DataFieldSelection& selection, std::uint64_t offset) {
  DataFieldQuery query;
  query.instrument_type = selection.instrument_type;
  query.region = selection.region;
  query.delay = selection.delay;
  query.universe = selection.universe;
  query.dataset_id = normalize_dataset_id(selection.dataset_id);
  if (selection.search) {
    // Blank text leaves `search` unset: "  " asks for no search, while " close " asks for "close".
    const std::string_view search = common::trim_white_space(*selection.search);
    if (!search.empty()) query.search = std::string(search);
  }
  // fetch_data_fields takes a page shorter than this limit as the last one, so the two must use
  // the same constant.
  query.limit = kDataFieldPageSize;
  query.offset = offset;
  return query;
}

common::QueryPairs data_fields_query_pairs(const DataFieldQuery& query) {
  common::QueryPairs pairs = {{"instrumentType", query.instrument_type},
                              {"region", query.region},
                              {"delay", decimal(std::int64_t{query.delay})},
                              {"universe", query.universe},
                              {"limit", decimal(query.limit)},
                              {"offset", decimal(query.offset)}};
  // Tested again here because a DataFieldQuery can be filled without build_data_field_query. The
  // trimming decides whether the pair is added; the value itself goes out as it is.
  if (!common::trim_white_space(query.dataset_id).empty()) {
    pairs.emplace_back("dataset.id", query.dataset_id);
  }
  if (query.search && !common::trim_white_space(*query.search).empty()) {
    pairs.emplace_back("search", *query.search);
  }
  return pairs;
}

common::HttpRequest build_data_fields_request(std::string_view api_base_url,
                                              const DataFieldQuery& query) {
  return common::HttpRequest(common::HttpMethod::kGet,
                             common::append_query(std::string(api_base_url) + "/data-fields",
                                                  data_fields_query_pairs(query)));
}

// With a count of 120 the offsets are 0, 50 and 100, and the third page's 20 records end the loop.
// With a count of 100 the second full page reaches the count, so no third request is sent.
common::Result<std::vector<DataFieldDto>> fetch_data_fields(
    const session::BrainClientContext& context, const DataFieldSelection& selection,
    const DataFieldPageObserver& observer, const DataFieldFetchOptions& options) {
  const std::string label(kDataFieldsLabel);
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> total;
  std::vector<DataFieldDto> collected;
  std::set<std::string> seen_ids;

  while (true) {
    const DataFieldQuery query = build_data_field_query(selection, offset);
    common::HttpRequest request = build_data_fields_request(context.config.api_base_url, query);
    // The normalized URL is discarded and the request keeps its own; the call is there to report a
    // malformed URL as a build failure before anything is sent.
    if (auto valid = common::normalize_url(request.url); !valid) {
      return common::fail(valid.error().context("failed to build " + label + " request"));
    }
    request.set_stop_token(options.stop);

    auto response = session::call_brain_endpoint(context, label, request);
    if (!response) return tl::unexpected(std::move(response.error()));
    if (auto ok = ensure_success_status(response->status, response->body, label); !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
    auto page = json::read_text<DataFieldsResponseDto>(response->body);
    if (!page) {
      return common::fail(
          std::move(page.error()).context("failed to parse " + label + " response"));
    }
    // The first page's count holds for the whole fetch. A negative count becomes 0, since casting
    // -1 to unsigned would give a huge total; with 0 the loop ends after the first page.
    if (!total) {
      total = page->count < 0 ? 0 : static_cast<std::uint64_t>(page->count);
    }
    const std::uint64_t received = page->results.size();
    // Must come before the repeat check: an empty page would leave `all_seen` true and turn a
    // normal end, or a selection without fields, into an error.
    if (received == 0) break;

    // A platform that ignores the offset answers every page with the same records: refuse
    // such a page instead of asking again and again.
    bool all_seen = true;
    // Compares with earlier pages alone, as the ids of this page are added afterwards. One new id
    // is enough to accept the page, and then its repeated records are collected too.
    for (const auto& field : page->results) {
      if (seen_ids.count(field.id) == 0) all_seen = false;
    }
    if (all_seen) {
      return common::failf("{} answered offset {} with records it had already sent", label, offset);
    }
    for (auto& field : page->results) {
      // The id is copied into the set before the record is moved away; the other order would read
      // a moved-from string.
      seen_ids.insert(field.id);
      field.themes = {};
      collected.push_back(std::move(field));
    }
    // Advances by what arrived, not by the page size, so a page longer than 50 records does not
    // make the next one overlap it.
    offset += received;
    if (observer) observer(collected.size(), *total);

    // Every page that does not end the loop holds at least 50 records, so the count bounds the
    // number of pages.
    if (received < kDataFieldPageSize || collected.size() >= *total) break;

    // Reached only when another page is due, so there is no pause after the last page, and a stop
    // requested during that page's observer call does not discard a complete result.
    const bool waited = options.sleep ? options.sleep(options.stop, kDataFieldPagePause)
                                      : common::sleep_for(options.stop, kDataFieldPagePause);
    // The token is checked as well, because a supplied sleeper may return true although a stop was
    // requested meanwhile.
    if (!waited || options.stop.stop_requested()) {
      return common::failf("{} paging was stopped", label);
    }
  }
  return collected;
}

}  // namespace signalyard::wqb::client
