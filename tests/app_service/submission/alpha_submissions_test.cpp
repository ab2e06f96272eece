#include "app_service/submission/alpha_submissions.h"

#include <gtest/gtest.h>

#include <chrono>

namespace signalyard::app_service::alphas {
namespace {

using namespace std::chrono_literals;

TEST(AlphaSubmissions, AnAlphaIsHeldFromItsPostUntilItsVerdictOrTheHoldEnds) {
  std::chrono::steady_clock::time_point now{};
  AlphaSubmissions submissions(900s, [&now] { return now; });

  // A POST in flight holds the alpha however long it takes; a poll ending meanwhile (of an
  // earlier submission) does not free it.
  ASSERT_TRUE(submissions.try_begin("A1"));
  EXPECT_FALSE(submissions.try_begin("A1"));
  EXPECT_TRUE(submissions.try_begin("A2"));
  now += 2000s;
  submissions.end_poll("A1");
  EXPECT_FALSE(submissions.try_begin("A1"));

  // Accepted: held for 900 s from the acceptance, unless a poll ends first.
  submissions.end_post("A1", /*accepted=*/true);
  now += 899s;
  EXPECT_FALSE(submissions.try_begin("A1"));
  now += 1s;
  EXPECT_TRUE(submissions.try_begin("A1"));
  submissions.end_post("A1", /*accepted=*/true);
  submissions.end_poll("A1");
  EXPECT_TRUE(submissions.try_begin("A1"));

  // Not accepted: free at once.
  submissions.end_post("A1", /*accepted=*/false);
  EXPECT_TRUE(submissions.try_begin("A1"));
  EXPECT_FALSE(submissions.try_begin("A2"));
}

}  // namespace
}  // namespace signalyard::app_service::alphas
