/*
 * Keeps one recordset body per alpha id and serves it on the PnL route to callers with a session.
 * Tests give a body as raw text or as dated values that are first turned into JSON; both ways end
 * in set_body, and an id without a body gets a 404.
 */
#include "fakes/fake_brain_pnl.h"

#include <nlohmann/json.hpp>

namespace signalyard::fakes {

std::string fake_pnl_recordset_body(const std::vector<std::pair<std::string, double>>& records) {
  // Starting from an explicit array makes an empty record list come out as [] rather than null.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  // Each pair becomes a two-element array, so a value of 1 on 2024-01-02 is written as
  // ["2024-01-02",1.0].
  for (const auto& [date, value] : records) rows.push_back({date, value});
  nlohmann::ordered_json body = {{"schema",
                                  {{"name", "pnl"},
                                   {"title", "PnL"},
                                   {"properties",
                                    {{{"name", "date"}, {"title", "Date"}, {"type", "date"}},
                                     {{"name", "pnl"}, {"title", "PnL"}, {"type", "amount"}}}}}},
                                 {"records", rows}};
  return body.dump();
}

void FakeBrainPnl::set_body(const std::string& id, std::string body) {
  std::lock_guard lock(mutex_);
  bodies_[id] = std::move(body);
}

void FakeBrainPnl::set_cumulative(const std::string& id,
                                  const std::vector<std::pair<std::string, double>>& records) {
  // No lock is taken here, since set_body takes the non-recursive mutex itself.
  set_body(id, fake_pnl_recordset_body(records));
}

void FakeBrainPnl::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  bodies_.erase(id);
}

FakeAnswer FakeBrainPnl::get(const BrainCall& call) {
  std::lock_guard lock(mutex_);
  auto it = bodies_.find(call.param("id"));
  if (it == bodies_.end()) return FakeBrainServer::not_found();
  return FakeAnswer::json(it->second);
}

std::shared_ptr<FakeBrainPnl> install_fake_brain_pnl(FakeBrainServer& brain) {
  auto state = brain.extension<FakeBrainPnl>();
  brain.route("GET", kFakePnlPattern, [state](FakeBrainServer&, const BrainCall& call) {
    if (!call.session) return FakeBrainServer::unauthorized();
    return state->get(call);
  });
  return state;
}

}  // namespace signalyard::fakes
