// Reading the alpha of a GET or PATCH /alphas/{id} answer and turning it into a BrainAlpha.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "wqb/client/alpha_records.h"
#include "wqb/client/simulation_settings.h"

namespace signalyard::wqb::client {

// One alpha as the alpha calls return it: the 29 values of an AlphaItemDto, moved over one to
// one (the nested records are the same records). The JSON keys are the ones the alpha-detail
// command writes.
struct BrainAlpha {
  std::string id;
  std::optional<std::string> alpha_type;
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
  std::optional<AlphaPerformanceDto> is_metrics;
  std::optional<AlphaPerformanceDto> os_metrics;
  std::optional<AlphaPerformanceDto> train_metrics;
  std::optional<AlphaPerformanceDto> test_metrics;
  std::optional<AlphaPerformanceDto> prod_metrics;
  std::optional<nlohmann::json> competitions;
  std::optional<nlohmann::json> themes;
  std::optional<nlohmann::json> pyramids;
  std::optional<nlohmann::json> pyramid_themes;
  std::optional<nlohmann::json> team;
  std::optional<std::string> origin;

  friend bool operator==(const BrainAlpha&, const BrainAlpha&) = default;
};

inline auto json_record(json::Tag<BrainAlpha>) {
  using R = BrainAlpha;
  return json::record<R>(
      "BrainAlpha", json::field("id", &R::id), json::field("alphaType", &R::alpha_type),
      json::field("author", &R::author), json::field("settings", &R::settings),
      json::field("regular", &R::regular), json::field("dateCreated", &R::date_created),
      json::field("dateSubmitted", &R::date_submitted),
      json::field("dateModified", &R::date_modified), json::field("name", &R::name),
      json::field("favorite", &R::favorite), json::field("hidden", &R::hidden),
      json::field("color", &R::color), json::field("category", &R::category),
      json::field("tags", &R::tags), json::field("classifications", &R::classifications),
      json::field("grade", &R::grade), json::field("stage", &R::stage),
      json::field("status", &R::status), json::field("isMetrics", &R::is_metrics),
      json::field("osMetrics", &R::os_metrics), json::field("trainMetrics", &R::train_metrics),
      json::field("testMetrics", &R::test_metrics), json::field("prodMetrics", &R::prod_metrics),
      json::field("competitions", &R::competitions), json::field("themes", &R::themes),
      json::field("pyramids", &R::pyramids), json::field("pyramidThemes", &R::pyramid_themes),
      json::field("team", &R::team), json::field("origin", &R::origin));
}

// Reads the body of an alpha answer. First strictly from the text; when that fails, the body
// is parsed as a plain JSON value (error "failed to parse {label} response") and, when it is
// an object, brought into the expected shape (see normalize_alpha_value) and read again
// (error "failed to parse {label} response after consultant-compatible sanitization"). The
// error of the strict reading is never reported.
common::Result<AlphaItemDto> parse_alpha_item(std::string_view body, std::string_view label);

// The reshaping of the second reading, in place; a value that is not an object is left alone:
// - "author" holding a non-empty object becomes the first of its "id", "userId", "name" that
//   holds a string (unchanged when none does);
// - "tags" and "classifications" that are missing or not arrays become [];
// - in each of "is", "os", "train", "test", "prod" that holds an object, "checks" that is
//   missing or not an array becomes [].
void normalize_alpha_value(nlohmann::json& value);

// Moves every field over; cannot fail.
BrainAlpha convert_alpha_item(AlphaItemDto item);

}  // namespace signalyard::wqb::client
