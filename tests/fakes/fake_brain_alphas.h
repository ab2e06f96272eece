// The alpha and simulation endpoints of the fake BRAIN platform:
//
//   GET /alphas/{id}     the stored alpha body of that id (404 {"detail":"Not found."} else)
//   PATCH /alphas/{id}   applies "category", "regular.description", "name", "color" and
//                        "tags" of the JSON body to the stored alpha and answers 200 with the
//                        new body (400 when the body is not a JSON object, 404 for an unknown
//                        id)
//   POST /simulations    201 with an absolute Location ".../simulations/<n>", Retry-After and
//                        the three x-ratelimit headers; once the quota is used up, 429 with
//                        Retry-After, the headers and {"detail":"SIMULATION_LIMIT_EXCEEDED"};
//                        400 {"detail":...} when the body is not a JSON object
//
// Every endpoint wants a live session (401 otherwise). The path parameter is percent-decoded
// (an id "x/submit" sent as one encoded segment arrives as "x/submit"). Request bodies stay
// byte-exact in the server's request log (FakeBrainServer::requests_to).
//
//   FakeBrainServer brain;
//   auto alphas = install_fake_brain_alphas(brain);
//   alphas->put_alpha("A1", body);
//   alphas->set_quota(/*limit=*/2, /*remaining=*/1);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_brain_server.h"

namespace signalyard::fakes {

class FakeBrainAlphas {
 public:
  // The alpha body served for `id` (any text, sent as it is; PATCH needs a JSON object).
  void put_alpha(const std::string& id, std::string body);
  std::optional<std::string> alpha(const std::string& id) const;

  // The simulation quota: each accepted POST takes one from `remaining`; at 0 the answer is
  // 429. Header values are written as decimal numbers.
  void set_quota(std::int32_t limit, std::int32_t remaining, std::int32_t reset_seconds = 3600);
  // Replaces the three x-ratelimit headers of every answer by these fields, sent as given
  // (any names and texts; an empty list sends none).
  void set_rate_limit_headers(FakeHeaders headers);
  // Retry-After of an accepted simulation (the poll interval) and of a 429 answer; an empty
  // text sends none.
  void set_retry_after(std::string accepted, std::string limited);

  // The ids given out so far, in order ("1", "2", ...).
  std::vector<std::string> simulation_ids() const;

 private:
  friend std::shared_ptr<FakeBrainAlphas> install_fake_brain_alphas(FakeBrainServer& brain);

  FakeAnswer post_simulation(FakeBrainServer& brain, const BrainCall& call);
  FakeAnswer patch_alpha(const BrainCall& call);
  void add_rate_limit_headers(FakeAnswer& answer) const;  // mutex_ held

  mutable std::mutex mutex_;
  std::map<std::string, std::string> alphas_;
  std::int32_t limit_ = 100;
  std::int32_t remaining_ = 100;
  std::int32_t reset_seconds_ = 3600;
  std::optional<FakeHeaders> rate_limit_headers_;
  std::string accepted_retry_after_ = "2.5";
  std::string limited_retry_after_ = "5";
  std::vector<std::string> simulation_ids_;
};

// Installs the routes above (replacing earlier ones of the same patterns) and returns the
// fake's state, shared with the routes.
std::shared_ptr<FakeBrainAlphas> install_fake_brain_alphas(FakeBrainServer& brain);

}  // namespace signalyard::fakes
