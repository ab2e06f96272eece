// POST /simulations against the fake platform: the body on the wire, the headers of the
// answers as the readers see them, and the error body of a refused submission.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fakes/fake_brain_alphas.h"
#include "fakes/fake_brain_server.h"
#include "wqb/client/discovery_test_fixture.h"
#include "wqb/client/simulation.h"
#include "wqb/client/simulation_rate_limit.h"
#include "wqb/client/simulation_status.h"
#include "wqb/session/client.h"
#include "wqb/session/config.h"
#include "wqb/session/manager.h"
#include "wqb/session/retry_after.h"

namespace signalyard::wqb::client {
namespace {

using session::parse_retry_after_seconds;
using session::retry_after_wait;
using testing::kPassword;
using testing::kUsername;

// GoogleTest builds a new object for each test, so quotas, scripted answers and recorded requests
// do not carry over. The leading :: is needed, since plain testing means the client's own testing
// namespace here.
class SimulationPostTest : public ::testing::Test {
 protected:
  SimulationPostTest() {
    fakes::FakeBrainAccount account;
    account.username = kUsername;
    account.password = kPassword;
    brain_.add_account(account);
    context_.config = session::make_brain_api_config(brain_.base_url(), brain_.base_url());
    context_.session_manager = std::make_shared<session::BrainSessionManager>();
    context_.session_manager->state.credentials = session::BrainCredentials{kUsername, kPassword};
  }

  // A refusal such as 429 comes back as a value, so the tests check the status themselves;
  // has_value() alone does not mean that the simulation was accepted.
  common::Result<session::BrainResponse> post(const SimulationRequestDto& body) {
    return session::call_brain_endpoint(
        context_, kSimulationsLabel,
        build_simulation_request(simulations_url(context_.config.api_base_url), body));
  }

  // Must stay declared before alphas_, whose initializer installs its endpoints on this server.
  fakes::FakeBrainServer brain_;
  std::shared_ptr<fakes::FakeBrainAlphas> alphas_ = fakes::install_fake_brain_alphas(brain_);
  session::BrainClientContext context_;
};

// Overrides three settings; the others in the expected wire text, such as delay 1 and truncation
// 0.08, are the defaults.
SimulationRequestDto body_for(std::string expression) {
  SimulationRequestDto body{"REGULAR", default_simulation_settings(), std::move(expression)};
  body.settings.region = "CHN";
  body.settings.universe = "TOP2000U";
  body.settings.decay = 0;
  return body;
}

// The quota leaves one submission of two. The first post uses it and reads 0 remaining, so the
// same body sent again is answered with 429.
TEST_F(SimulationPostTest, AcceptedAndRefusedSubmissions) {
  alphas_->set_quota(2, 1, 7200);
  const SimulationRequestDto body = body_for("ts_rank(close, 5) / \"q\"");
  auto accepted = post(body);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().full_text();
  EXPECT_EQ(accepted->status, 201);
  EXPECT_EQ(accepted->headers.get("location"), brain_.url("/simulations/1"));
  EXPECT_EQ(parse_rate_limit_header(accepted->headers, kRateLimitLimitHeader), 2);
  EXPECT_EQ(parse_rate_limit_header(accepted->headers, kRateLimitRemainingHeader), 0);
  EXPECT_EQ(parse_rate_limit_header(accepted->headers, kRateLimitResetHeader), 7200);
  // Fractions of a second are kept when the header is read.
  EXPECT_EQ(parse_retry_after_seconds(accepted->headers), 2.5);

  const auto sent = brain_.requests_to("POST", "/simulations");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // Compared as text, which fixes the order of the members and the escaping of the quotes in the
  // expression.
  EXPECT_EQ(sent[0].body,
            R"({"type":"REGULAR","settings":{"instrumentType":"EQUITY","region":"CHN",)"
            R"("universe":"TOP2000U","delay":1,"decay":0,"neutralization":"SUBINDUSTRY",)"
            R"("truncation":0.08,"pasteurization":"ON","unitHandling":"VERIFY",)"
            R"("nanHandling":"ON","language":"FASTEXPR","visualization":false,)"
            R"("testPeriod":"P1Y"},"regular":"ts_rank(close, 5) / \"q\""})");

  auto refused = post(body);
  ASSERT_TRUE(refused.has_value()) << refused.error().full_text();
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(retry_after_wait(parse_retry_after_seconds(refused->headers)),
            std::chrono::milliseconds(5000));
  auto error = read_simulation_api_error(refused->body);
  ASSERT_TRUE(error.has_value()) << error.error().message();
  EXPECT_EQ(error->detail, "SIMULATION_LIMIT_EXCEEDED");
}

// After a 401 the call logs in again and resends. Both requests must carry the writer's exact
// output, here with a line break and a non-ASCII character in the expression.
TEST_F(SimulationPostTest, ResendAfterRejectionCarriesTheSameBytes) {
  ASSERT_TRUE(post(body_for("rank(x)")).has_value());  // logged in
  // Forgets the first login, so the single authentication counted below is the one caused by the
  // rejection.
  brain_.clear_requests();
  brain_.script("POST", "/simulations", fakes::FakeBrainServer::unauthorized());
  auto accepted = post(body_for("rank(x)\n组"));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().full_text();
  EXPECT_EQ(accepted->status, 201);
  EXPECT_EQ(brain_.count("POST", "/authentication"), 1u);
  const auto sent = brain_.requests_to("POST", "/simulations");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_EQ(sent[0].body, write_simulation_request_json(body_for("rank(x)\n组")));
}

TEST_F(SimulationPostTest, OddHeadersReadAsUnknown) {
  // Header names match in whatever case they arrive. Leading zeros and a plus sign are accepted,
  // so "007" reads as 7 and "+12" as 12. 2147483648 is one above the largest signed 32-bit value
  // and reads as unknown instead of wrapping.
  alphas_->set_rate_limit_headers({{"x-RateLimit-Limit", "007"},
                                   {"X-RATELIMIT-REMAINING", "+12"},
                                   {"X-Ratelimit-Reset", "2147483648"}});
  alphas_->set_retry_after("NaN", "-1");
  auto accepted = post(body_for("rank(x)"));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().full_text();
  EXPECT_EQ(parse_rate_limit_header(accepted->headers, kRateLimitLimitHeader), 7);
  EXPECT_EQ(parse_rate_limit_header(accepted->headers, kRateLimitRemainingHeader), 12);
  EXPECT_EQ(parse_rate_limit_header(accepted->headers, kRateLimitResetHeader), std::nullopt);
  // An unusable Retry-After gives no wait at all, which callers can tell apart from a wait of
  // zero.
  EXPECT_EQ(retry_after_wait(parse_retry_after_seconds(accepted->headers)), std::nullopt);

  SimulationRateLimitState state;
  // Two known values are enough for an update; the unknown reset is stored as empty and written as
  // null.
  EXPECT_TRUE(apply_simulation_rate_limit(
      state, parse_rate_limit_header(accepted->headers, kRateLimitLimitHeader),
      parse_rate_limit_header(accepted->headers, kRateLimitRemainingHeader),
      parse_rate_limit_header(accepted->headers, kRateLimitResetHeader), "2026-01-01T00:00:00Z"));
  EXPECT_EQ(write_simulation_rate_limit_json(state),
            R"({"limit":7,"remaining":12,"resetSeconds":null,"updatedAt":"2026-01-01T00:00:00Z"})");

  alphas_->set_quota(1, 0);
  alphas_->set_rate_limit_headers({});
  alphas_->set_retry_after("", "Wed, 21 Oct 2015 07:28:00 GMT");
  auto refused = post(body_for("rank(x)"));
  ASSERT_TRUE(refused.has_value()) << refused.error().full_text();
  EXPECT_EQ(refused->status, 429);
  // A Retry-After given as an HTTP date is not turned into seconds; it counts as unknown.
  EXPECT_EQ(parse_retry_after_seconds(refused->headers), std::nullopt);
  // With none of the three values known the call returns false and leaves the state alone, so
  // updated_at keeps the earlier time and not the one ending in 09.
  EXPECT_FALSE(apply_simulation_rate_limit(
      state, parse_rate_limit_header(refused->headers, kRateLimitLimitHeader),
      parse_rate_limit_header(refused->headers, kRateLimitRemainingHeader),
      parse_rate_limit_header(refused->headers, kRateLimitResetHeader), "2026-01-01T00:00:09Z"));
  EXPECT_EQ(state.updated_at, "2026-01-01T00:00:00Z");
}

}  // namespace
}  // namespace signalyard::wqb::client
