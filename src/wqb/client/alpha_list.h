// One page of the signed-in user's own alphas (GET /users/self/alphas) with paging, a sort
// order and optional filters. The online alpha sync and the qualified-alpha check page through
// it; it keeps no state.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json/record.h"
#include "common/url.h"
#include "wqb/client/alpha_records.h"

namespace signalyard::wqb::client {

namespace json = common::json;

inline constexpr std::string_view kAlphaListLabel = "GET /users/self/alphas";

// The filters of one page, in the order in which they become query pairs. An absent optional
// sends no pair; a present text is sent unchanged (an empty text sends its key with an empty
// value).
struct AlphaListQuery {
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> stage;
  std::optional<std::string> order;
  std::optional<std::string> region;           // settings.region
  std::optional<std::string> universe;         // settings.universe
  std::optional<std::int32_t> delay;           // settings.delay
  std::optional<std::string> instrument_type;  // settings.instrumentType
  std::optional<std::string> status;
  std::optional<bool> hidden;
  std::optional<std::string> tag;
  std::optional<double> min_sharpe;           // is.sharpe>=
  std::optional<double> min_fitness;          // is.fitness>=
  std::optional<std::string> created_after;   // dateCreated>
  std::optional<std::string> created_before;  // dateCreated<
};

// The query pairs of a page, in the fixed order above; floats in the query form (1.0 as "1").
common::QueryPairs alpha_list_query_pairs(const AlphaListQuery& query);

// GET {base}/users/self/alphas?{pairs}, with no header of its own.
common::HttpRequest build_alpha_list_request(std::string_view api_base_url,
                                             const AlphaListQuery& query);

// One alpha of a list page: every field of AlphaItemDto except the five free JSON values
// (competitions, themes, pyramids, pyramidThemes, team), which a list entry never carries.
struct AlphaListEntry {
  std::string id;
  std::optional<std::string> type;
  std::optional<std::string> author;
  AlphaSettingsDto settings;
  std::optional<AlphaRegularDto> regular;
  std::optional<std::string> date_created;
  std::optional<std::string> date_submitted;
  std::optional<std::string> date_modified;
  std::optional<std::string> name;
  std::optional<bool> favorite;
  std::optional<bool> hidden;
  std::optional<std::string> color;
  std::optional<std::string> category;
  std::vector<std::string> tags;
  std::vector<AlphaClassificationDto> classifications;
  std::optional<std::string> grade;
  std::optional<std::string> stage;
  std::optional<std::string> status;
  std::optional<AlphaPerformanceDto> is;
  std::optional<AlphaPerformanceDto> os;
  std::optional<AlphaPerformanceDto> train;
  std::optional<AlphaPerformanceDto> test;
  std::optional<AlphaPerformanceDto> prod;
  std::optional<std::string> origin;

  friend bool operator==(const AlphaListEntry&, const AlphaListEntry&) = default;
};

AlphaListEntry to_alpha_list_entry(AlphaItemDto item);

// The body of a page. Also accepted as an array of the four values in this order.
struct AlphaListResponseDto {
  std::int64_t count = 0;
  std::optional<std::string> next;
  std::optional<std::string> previous;
  std::vector<AlphaItemDto> results;
};
inline auto json_record(json::Tag<AlphaListResponseDto>) {
  using R = AlphaListResponseDto;
  return json::record<R>("AlphaListResponseDto", json::field("count", &R::count),
                         json::field("next", &R::next), json::field("previous", &R::previous),
                         json::field("results", &R::results));
}

struct AlphaListPage {
  std::int64_t count = 0;
  std::optional<std::string> next;
  std::optional<std::string> previous;
  std::vector<AlphaListEntry> results;
};

// The body of a 200-level answer read as one page: the whole page or an error (one bad alpha
// fails the page) "failed to parse GET /users/self/alphas response" over the reader's message.
common::Result<AlphaListPage> read_alpha_list_page(std::string_view body);

// Every white-space character replaced by one space (the ends kept); a text longer than 240
// bytes is cut to its longest prefix of whole characters within 240 bytes, then "...".
std::string collapse_whitespace(std::string_view text);

// The Chinese text of an answer whose status lies outside 200 to 299, with a summary of the
// body unless the body is blank.
std::string alpha_list_error_message(std::uint16_t status, std::string_view body);

// The request of one page with its URL checked; error "failed to build GET /users/self/alphas
// request" over the cause.
common::Result<common::HttpRequest> alpha_list_request(std::string_view api_base_url,
                                                       const AlphaListQuery& query);

// The page an answer gives: the text of alpha_list_error_message alone (with the status's
// kind) for a failing status, else read_alpha_list_page.
common::Result<AlphaListPage> read_alpha_list_answer(std::uint16_t status, std::string_view body);

}  // namespace signalyard::wqb::client
