/*
 * Serves stored alpha bodies and takes simulation submissions for the fake server, all from one
 * in-memory state object. The install function captures that object in three route handlers and
 * also returns it, so whatever a test sets through the pointer shows in later answers. Each
 * handler refuses a call without a session before it touches the state. One non-recursive mutex
 * guards the alphas, quota, header texts and ids together, so a helper that runs under it must not
 * lock again.
 */
#include "fakes/fake_brain_alphas.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace signalyard::fakes {

namespace {

using Ordered = nlohmann::ordered_json;

}  // namespace

void FakeBrainAlphas::put_alpha(const std::string& id, std::string body) {
  std::lock_guard lock(mutex_);
  alphas_[id] = std::move(body);
}

std::optional<std::string> FakeBrainAlphas::alpha(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = alphas_.find(id);
  if (it == alphas_.end()) return std::nullopt;
  return it->second;
}

void FakeBrainAlphas::set_quota(std::int32_t limit, std::int32_t remaining,
                                std::int32_t reset_seconds) {
  std::lock_guard lock(mutex_);
  limit_ = limit;
  remaining_ = remaining;
  reset_seconds_ = reset_seconds;
}

void FakeBrainAlphas::set_rate_limit_headers(FakeHeaders headers) {
  std::lock_guard lock(mutex_);
  rate_limit_headers_ = std::move(headers);
}

void FakeBrainAlphas::set_retry_after(std::string accepted, std::string limited) {
  std::lock_guard lock(mutex_);
  accepted_retry_after_ = std::move(accepted);
  limited_retry_after_ = std::move(limited);
}

std::vector<std::string> FakeBrainAlphas::simulation_ids() const {
  std::lock_guard lock(mutex_);
  return simulation_ids_;
}

// Locking here would deadlock, because post_simulation calls this while it still holds the mutex.
void FakeBrainAlphas::add_rate_limit_headers(FakeAnswer& answer) const {
  if (rate_limit_headers_) {
    for (const auto& [name, value] : *rate_limit_headers_) answer.header(name, value);
    return;
  }
  answer.header("X-RateLimit-Limit", std::to_string(limit_));
  answer.header("X-RateLimit-Remaining", std::to_string(remaining_));
  answer.header("X-RateLimit-Reset", std::to_string(reset_seconds_));
}

FakeAnswer FakeBrainAlphas::post_simulation(FakeBrainServer& brain, const BrainCall& call) {
  const Ordered body = Ordered::parse(call.request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return FakeBrainServer::detail(400, "Invalid JSON body.");

  std::lock_guard lock(mutex_);
  // Checked before anything changes, so a refused POST uses no quota and gives out no id. A
  // negative value from set_quota counts as used up too.
  if (remaining_ <= 0) {
    FakeAnswer answer = FakeBrainServer::detail(429, "SIMULATION_LIMIT_EXCEEDED");
    if (!limited_retry_after_.empty()) answer.header("Retry-After", limited_retry_after_);
    add_rate_limit_headers(answer);
    return answer;
  }
  --remaining_;
  // The list only grows, so its size plus one is a fresh id: with two ids stored, the next is "3".
  simulation_ids_.push_back(std::to_string(simulation_ids_.size() + 1));
  FakeAnswer answer = FakeAnswer::with_status(201);
  answer.header("Location", brain.url("/simulations/" + simulation_ids_.back()));
  if (!accepted_retry_after_.empty()) answer.header("Retry-After", accepted_retry_after_);
  // Added after the decrement, so the answer reports what is left: with 1 remaining, this POST
  // says 0 and the next one gets the 429.
  add_rate_limit_headers(answer);
  return answer;
}

FakeAnswer FakeBrainAlphas::patch_alpha(const BrainCall& call) {
  const Ordered patch = Ordered::parse(call.request.body, nullptr, false);
  if (patch.is_discarded() || !patch.is_object())
    return FakeBrainServer::detail(400, "Invalid JSON body.");

  std::lock_guard lock(mutex_);
  auto it = alphas_.find(call.param("id"));
  if (it == alphas_.end()) return FakeBrainServer::not_found();
  // put_alpha takes any text, so a stored body that is not a JSON object shows up only here, as a
  // 500; GET still sends it.
  Ordered alpha = Ordered::parse(it->second, nullptr, false);
  if (alpha.is_discarded() || !alpha.is_object())
    return FakeBrainServer::detail(500, "Stored alpha is broken.");
  // A key missing from the patch leaves the stored value alone, while an explicit null overwrites
  // it. Values are copied whatever their type.
  for (const char* key : {"category", "name", "color", "tags"}) {
    if (patch.contains(key)) alpha[key] = patch[key];
  }
  if (patch.contains("regular") && patch["regular"].is_object() &&
      patch["regular"].contains("description")) {
    // Indexing a missing "regular" inserts null, which becomes an empty object here. A string or
    // number in its place is replaced as well, since setting a key on it would throw.
    if (!alpha["regular"].is_object()) alpha["regular"] = Ordered::object();
    alpha["regular"]["description"] = patch["regular"]["description"];
  }
  // The merged object is written back as compact JSON, so after a PATCH a GET no longer returns
  // the exact bytes given to put_alpha.
  it->second = alpha.dump();
  return FakeAnswer::json(it->second);
}

std::shared_ptr<FakeBrainAlphas> install_fake_brain_alphas(FakeBrainServer& brain) {
  auto state = brain.extension<FakeBrainAlphas>();
  brain.route("GET", "/alphas/{id}", [state](FakeBrainServer&, const BrainCall& call) {
    if (!call.session) return FakeBrainServer::unauthorized();
    auto body = state->alpha(call.param("id"));
    return body ? FakeAnswer::json(*body) : FakeBrainServer::not_found();
  });
  brain.route("PATCH", "/alphas/{id}", [state](FakeBrainServer&, const BrainCall& call) {
    if (!call.session) return FakeBrainServer::unauthorized();
    return state->patch_alpha(call);
  });
  brain.route("POST", "/simulations", [state](FakeBrainServer& b, const BrainCall& call) {
    if (!call.session) return FakeBrainServer::unauthorized();
    return state->post_simulation(b, call);
  });
  return state;
}

}  // namespace signalyard::fakes
