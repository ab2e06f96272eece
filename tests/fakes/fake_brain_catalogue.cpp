/*
 * Answers list and option endpoints from a struct of ready JSON texts that a test fills in. Fixed
 * bodies go out as stored; the two paged lists are cut from their record vectors by offset and
 * limit and wrapped in an envelope joined as text. Each route passes through one wrapper, which
 * checks the session and then holds the catalogue's mutex while the body function runs. Body
 * functions therefore read the members directly and must not call the setters, which lock the same
 * mutex.
 */
#include "fakes/fake_brain_catalogue.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>

namespace signalyard::fakes {
namespace {

// A non-negative decimal query value, or the fallback when it is missing or malformed.
std::size_t query_number(const BrainCall& call, std::string_view name, std::size_t fallback) {
  const auto text = call.query(name);
  if (!text || text->empty()) return fallback;
  std::size_t value = 0;
  // For an unsigned type from_chars takes no sign and skips no blanks, so "-5" and " 5" fail, as
  // does a number too large for the type. "5x" parses but stops early, which the end check
  // catches.
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return fallback;
  return value;
}

// Records are joined unparsed, so each must be valid JSON by itself. With 5 records, offset 4 and
// limit 50, the limit is cut to 5, the end to 5, and only the last record is sent; an offset past
// the end gives "[]".
std::string join_page(const std::vector<std::string>& records, std::size_t offset,
                      std::size_t limit) {
  std::string out = "[";
  // The limit is cut to the list size before the addition; otherwise a huge limit could wrap
  // around and end the page too early.
  const std::size_t end = std::min(records.size(), offset + std::min(limit, records.size()));
  for (std::size_t i = std::min(offset, records.size()); i < end; ++i) {
    if (out.size() > 1) out += ",";
    out += records[i];
  }
  return out + "]";
}

using Body = std::function<std::string(FakeBrainCatalogue&, const BrainCall&)>;

// A route that wants a session and answers 200 with the body the catalogue gives.
FakeBrainServer::RouteHandler answer(std::shared_ptr<FakeBrainCatalogue> catalogue, Body body) {
  // The captures are copies because the handler outlives this call.
  return [catalogue, body](FakeBrainServer&, const BrainCall& call) {
    if (!call.session) return FakeBrainServer::unauthorized();
    std::lock_guard lock(catalogue->mutex);
    return FakeAnswer::json(body(*catalogue, call));
  };
}

}  // namespace

std::shared_ptr<FakeBrainCatalogue> install_fake_brain_catalogue(FakeBrainServer& brain) {
  auto catalogue = brain.extension<FakeBrainCatalogue>();
  brain.route(
      "GET", "/competitions/challenge",
      answer(catalogue, [](FakeBrainCatalogue& c, const BrainCall&) { return c.challenge_body; }));
  brain.route("OPTIONS", "/users/{user_id}/alphas",
              answer(catalogue,
                     [](FakeBrainCatalogue& c, const BrainCall&) { return c.alpha_options_body; }));
  brain.route("OPTIONS", "/simulations",
              answer(catalogue, [](FakeBrainCatalogue& c, const BrainCall&) {
                return c.simulation_options_body;
              }));
  brain.route("GET", "/data-sets", answer(catalogue, [](FakeBrainCatalogue& c, const BrainCall&) {
                return c.data_sets_body;
              }));
  brain.route("GET", "/data-fields",
              answer(catalogue, [](FakeBrainCatalogue& c, const BrainCall& call) {
                const std::size_t offset = c.ignore_offset ? 0 : query_number(call, "offset", 0);
                const std::size_t limit = query_number(call, "limit", 50);
                // The scripted count is independent of the records: with 2 records and a count of
                // 120 each page says 120, and a client that pages on gets empty results.
                const std::int64_t count =
                    c.data_field_count.value_or(static_cast<std::int64_t>(c.data_fields.size()));
                return R"({"count":)" + std::to_string(count) + R"(,"results":)" +
                       join_page(c.data_fields, offset, limit) + "}";
              }));
  brain.route(
      "GET", "/users/self/alphas",
      answer(catalogue, [](FakeBrainCatalogue& c, const BrainCall& call) {
        const std::size_t offset = query_number(call, "offset", 0);
        const std::size_t limit = query_number(call, "limit", 100);
        const std::int64_t count =
            c.alpha_count.value_or(static_cast<std::int64_t>(c.alphas.size()));
        // The links follow the records really held, not the scripted count. With 250 alphas,
        // offset 100 and limit 100, next points to offset 200 and previous to offset 0.
        const bool more = offset + limit < c.alphas.size();
        // Dumping through the library adds the quotes, so a link is a JSON string while the end of
        // the list is a bare null.
        const std::string next =
            more ? nlohmann::json("/users/self/alphas?limit=" + std::to_string(limit) +
                                  "&offset=" + std::to_string(offset + limit))
                       .dump()
                 : "null";
        // The subtraction is unsigned, so an offset no larger than the limit goes to 0 instead of
        // wrapping: offset 30 with limit 100 links back to offset 0.
        const std::string previous =
            offset > 0
                ? nlohmann::json("/users/self/alphas?limit=" + std::to_string(limit) +
                                 "&offset=" + std::to_string(offset > limit ? offset - limit : 0))
                      .dump()
                : "null";
        return R"({"count":)" + std::to_string(count) + R"(,"next":)" + next + R"(,"previous":)" +
               previous + R"(,"results":)" + join_page(c.alphas, offset, limit) + "}";
      }));
  return catalogue;
}

// Only the id, the type and the description built from the id vary; the other values are the same
// for each record. The ordered type keeps the keys in the order written here.
std::string fake_data_field(const std::string& id, const std::string& type) {
  nlohmann::ordered_json field = {
      {"id", id},
      {"description", "Field " + id},
      {"dataset", {{"id", "analyst4"}, {"name", "Analyst Estimate Data for Equity"}}},
      {"category", {{"id", "analyst"}, {"name", "Analyst"}}},
      {"subcategory", {{"id", "analyst-analyst-estimates"}, {"name", "Analyst Estimates"}}},
      {"region", "USA"},
      {"delay", 1},
      {"universe", "TOP3000"},
      {"type", type},
      {"dateCoverage", 0.95},
      {"coverage", 0.8},
      {"userCount", 12},
      {"alphaCount", 340},
      {"themes", nlohmann::ordered_json::array()},
  };
  return field.dump();
}

}  // namespace signalyard::fakes
