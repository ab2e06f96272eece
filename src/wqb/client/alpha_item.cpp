/*
 * Turns the JSON body of an alpha answer into an AlphaItemDto and then into a BrainAlpha.
 * parse_alpha_item tries the exact shape first; if that fails, it parses the text again as free
 * JSON, lets normalize_alpha_value repair known deviations in place and reads the repaired value.
 * A body that the strict reading accepts is therefore never reshaped.
 */
#include "wqb/client/alpha_item.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace signalyard::wqb::client {

namespace {

// The caller must pass an object, since operator[] with a key throws on an array or a text. A
// value of another type, null included, is overwritten; an existing array keeps its elements.
void ensure_array_member(nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) {
    object[key] = nlohmann::json::array();
  } else if (!it->is_array()) {
    *it = nlohmann::json::array();
  }
}

void flatten_author(nlohmann::json& object) {
  auto author = object.find("author");
  if (author == object.end() || !author->is_object() || author->empty()) return;
  // The order is the preference: {"id": 7, "userId": "u1", "name": "n"} gives "u1", because the
  // numeric id is passed over.
  for (const char* key : {"id", "userId", "name"}) {
    auto candidate = author->find(key);
    if (candidate != author->end() && candidate->is_string()) {
      // candidate points into the object that author holds, so the text is taken out before that
      // object is replaced. Neither the object nor candidate may be used afterwards.
      nlohmann::json text = std::move(*candidate);
      *author = std::move(text);
      return;
    }
  }
}

}  // namespace

void normalize_alpha_value(nlohmann::json& value) {
  if (!value.is_object()) return;
  flatten_author(value);
  ensure_array_member(value, "tags");
  ensure_array_member(value, "classifications");
  for (const char* block : {"is", "os", "train", "test", "prod"}) {
    auto it = value.find(block);
    // A block that is missing or null stays so; it does not turn into an object holding just
    // "checks".
    if (it != value.end() && it->is_object()) ensure_array_member(*it, "checks");
  }
}

common::Result<AlphaItemDto> parse_alpha_item(std::string_view body, std::string_view label) {
  if (auto strict = read_alpha_item_dto(body)) return std::move(*strict);

  auto value = json::parse_value(body);
  if (!value) {
    return common::fail(
        std::move(value.error()).context(fmt::format("failed to parse {} response", label)));
  }
  normalize_alpha_value(*value);
  auto item = read_alpha_item_value(*value);
  if (!item) {
    return common::fail(
        std::move(item.error())
            .context(fmt::format("failed to parse {} response after consultant-compatible "
                                 "sanitization",
                                 label)));
  }
  return std::move(*item);
}

// A field forgotten here still compiles and stays at its default, so a new one needs a line here
// as well as a member in both structs.
BrainAlpha convert_alpha_item(AlphaItemDto item) {
  BrainAlpha alpha;
  alpha.id = std::move(item.id);
  alpha.alpha_type = std::move(item.type);
  alpha.author = std::move(item.author);
  alpha.settings = std::move(item.settings);
  alpha.regular = std::move(item.regular);
  alpha.date_created = std::move(item.date_created);
  alpha.date_submitted = std::move(item.date_submitted);
  alpha.date_modified = std::move(item.date_modified);
  alpha.name = std::move(item.name);
  alpha.favorite = item.favorite;
  alpha.hidden = item.hidden;
  alpha.color = std::move(item.color);
  alpha.category = std::move(item.category);
  alpha.tags = std::move(item.tags);
  alpha.classifications = std::move(item.classifications);
  alpha.grade = std::move(item.grade);
  alpha.stage = std::move(item.stage);
  alpha.status = std::move(item.status);
  alpha.is_metrics = std::move(item.is);
  alpha.os_metrics = std::move(item.os);
  alpha.train_metrics = std::move(item.train);
  alpha.test_metrics = std::move(item.test);
  alpha.prod_metrics = std::move(item.prod);
  alpha.competitions = std::move(item.competitions);
  alpha.themes = std::move(item.themes);
  alpha.pyramids = std::move(item.pyramids);
  alpha.pyramid_themes = std::move(item.pyramid_themes);
  alpha.team = std::move(item.team);
  alpha.origin = std::move(item.origin);
  return alpha;
}

}  // namespace signalyard::wqb::client
