// BRAIN alpha records: the alpha itself (AlphaItemDto) with its `regular` block, the five
// period blocks (AlphaPerformanceDto), their platform checks (AlphaCheckDto), the
// competitions a check names and the alpha's classifications.
//
// The records hold what BRAIN sent and judge nothing. Reading follows the strict record rules
// of common/json/reader.h: an object (exact keys, unknown keys skipped, a repeated key is an
// error in text) or a positional array in table order, null = none, no conversions between
// JSON types, whole record or nothing. The exceptions are written next to the fields: a
// check's `limit` and `value` are lenient, a block's `checks` defaults to an empty list, and
// `id`, `settings`, `tags` and `classifications` of an alpha are required.
//
// The alpha library writes these records back as JSON with the keys in table order.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "wqb/client/simulation_settings.h"

namespace signalyard::wqb::client {

namespace json = common::json;

// A check's `limit` and `value`: a number as a double; a string holding one decimal literal
// (common::parse_float_literal)
// after Unicode white space is trimmed from both ends (percentages, thousands separators
// and empty texts give none); null, booleans, arrays and objects give none. Never an error.
std::optional<double> read_lenient_float(const nlohmann::json& value);

struct AlphaClassificationDto {
  std::optional<std::string> id;
  std::optional<std::string> name;

  friend bool operator==(const AlphaClassificationDto&, const AlphaClassificationDto&) = default;
};

inline auto json_record(json::Tag<AlphaClassificationDto>) {
  using R = AlphaClassificationDto;
  return json::record<R>("AlphaClassificationDto", json::field("id", &R::id),
                         json::field("name", &R::name));
}

struct AlphaCompetitionDto {
  std::optional<std::string> id;
  std::optional<std::string> name;

  friend bool operator==(const AlphaCompetitionDto&, const AlphaCompetitionDto&) = default;
};

inline auto json_record(json::Tag<AlphaCompetitionDto>) {
  using R = AlphaCompetitionDto;
  return json::record<R>("AlphaCompetitionDto", json::field("id", &R::id),
                         json::field("name", &R::name));
}

// One platform check of an alpha. `competitions`: none when missing or null, an empty list
// for [].
struct AlphaCheckDto {
  std::optional<std::string> name;
  std::optional<std::string> result;
  std::optional<double> limit;
  std::optional<double> value;
  std::optional<std::string> date;
  std::optional<std::string> message;
  std::optional<std::vector<AlphaCompetitionDto>> competitions;

  // NaN values (the text "nan") compare unequal, as doubles do.
  friend bool operator==(const AlphaCheckDto&, const AlphaCheckDto&) = default;
};

inline auto json_record(json::Tag<AlphaCheckDto>) {
  using R = AlphaCheckDto;
  // In the array form `limit` and `value` may be left out only together with everything
  // after them, which `date` forbids: the array holds exactly 7 elements.
  return json::record<R>("AlphaCheckDto", json::field("name", &R::name),
                         json::field("result", &R::result),
                         json::field("limit", &R::limit).read_with(read_lenient_float).or_default(),
                         json::field("value", &R::value).read_with(read_lenient_float).or_default(),
                         json::field("date", &R::date), json::field("message", &R::message),
                         json::field("competitions", &R::competitions));
}

// The figures of one period block (is, os, train, test, prod) as the platform sent them.
// `checks`: a missing key (or an array form of 11 elements) gives an empty list; null is an
// error.
struct AlphaPerformanceDto {
  std::optional<double> pnl;
  std::optional<double> book_size;
  std::optional<std::int64_t> long_count;
  std::optional<std::int64_t> short_count;
  std::optional<double> turnover;
  std::optional<double> returns;
  std::optional<double> drawdown;
  std::optional<double> margin;
  std::optional<double> sharpe;
  std::optional<double> fitness;
  std::optional<std::string> start_date;
  std::vector<AlphaCheckDto> checks;

  friend bool operator==(const AlphaPerformanceDto&, const AlphaPerformanceDto&) = default;
};

inline auto json_record(json::Tag<AlphaPerformanceDto>) {
  using R = AlphaPerformanceDto;
  return json::record<R>(
      "AlphaPerformanceDto", json::field("pnl", &R::pnl), json::field("bookSize", &R::book_size),
      json::field("longCount", &R::long_count), json::field("shortCount", &R::short_count),
      json::field("turnover", &R::turnover), json::field("returns", &R::returns),
      json::field("drawdown", &R::drawdown), json::field("margin", &R::margin),
      json::field("sharpe", &R::sharpe), json::field("fitness", &R::fitness),
      json::field("startDate", &R::start_date), json::field("checks", &R::checks).or_default());
}

// An alpha's `regular` block. {} gives a record of three nones, unlike a missing block.
struct AlphaRegularDto {
  std::optional<std::string> code;
  std::optional<std::string> description;
  std::optional<std::int32_t> operator_count;

  friend bool operator==(const AlphaRegularDto&, const AlphaRegularDto&) = default;
};

inline auto json_record(json::Tag<AlphaRegularDto>) {
  using R = AlphaRegularDto;
  return json::record<R>("AlphaRegularDto", json::field("code", &R::code),
                         json::field("description", &R::description),
                         json::field("operatorCount", &R::operator_count));
}

// One alpha as BRAIN returns it (29 fields). Required: id, settings, tags, classifications
// (missing or null is an error; empty lists are fine). The five JSON value fields keep any
// value but null as it came.
struct AlphaItemDto {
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
  std::optional<nlohmann::json> competitions;
  std::optional<nlohmann::json> themes;
  std::optional<nlohmann::json> pyramids;
  std::optional<nlohmann::json> pyramid_themes;
  std::optional<nlohmann::json> team;
  std::optional<std::string> origin;

  friend bool operator==(const AlphaItemDto&, const AlphaItemDto&) = default;
};

inline auto json_record(json::Tag<AlphaItemDto>) {
  using R = AlphaItemDto;
  return json::record<R>(
      "AlphaItemDto", json::field("id", &R::id), json::field("type", &R::type),
      json::field("author", &R::author), json::field("settings", &R::settings),
      json::field("regular", &R::regular), json::field("dateCreated", &R::date_created),
      json::field("dateSubmitted", &R::date_submitted),
      json::field("dateModified", &R::date_modified), json::field("name", &R::name),
      json::field("favorite", &R::favorite), json::field("hidden", &R::hidden),
      json::field("color", &R::color), json::field("category", &R::category),
      json::field("tags", &R::tags), json::field("classifications", &R::classifications),
      json::field("grade", &R::grade), json::field("stage", &R::stage),
      json::field("status", &R::status), json::field("is", &R::is), json::field("os", &R::os),
      json::field("train", &R::train), json::field("test", &R::test), json::field("prod", &R::prod),
      json::field("competitions", &R::competitions), json::field("themes", &R::themes),
      json::field("pyramids", &R::pyramids), json::field("pyramidThemes", &R::pyramid_themes),
      json::field("team", &R::team), json::field("origin", &R::origin));
}

// An alpha from one JSON document (only white space may follow it) or from a parsed value.
common::Result<AlphaItemDto> read_alpha_item_dto(std::string_view text);
common::Result<AlphaItemDto> read_alpha_item_value(const nlohmann::json& value);

// A check list from one JSON document: an array of checks; null or any other value is an
// error. For the check lists of the submission and check answers.
common::Result<std::vector<AlphaCheckDto>> read_alpha_check_list(std::string_view text);

}  // namespace signalyard::wqb::client
