// Three runs of ten expressions side by side on real (short) timing while the platform
// misbehaves: expired sessions, a 429 with Retry-After, 503 bursts, reset connections and a
// hung poll. No expression may be simulated twice and every run must end with a stage text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "app_service/stage_runner/executor.h"
#include "app_service/stage_runner/stage_runner_test_world.h"

namespace signalyard::app_service::stage_runner {
namespace {

using fakes::FakeAnswer;
using std::chrono::milliseconds;
using testing::must;

TEST(FaultMatrixTest, ThreeRunsThroughPlatformFaultsSimulateEachExpressionOnce) {
  testing::RunnerWorld w;
  w.timing.pass_pause = milliseconds(10);
  w.timing.poll_interval = milliseconds(20);
  w.timing.outage_first_wait = milliseconds(20);
  w.timing.outage_max_wait = milliseconds(200);
  w.timing.request_timeout = milliseconds(1000);
  w.sleeper = nullptr;  // real waits
  auto services = w.services();
  services.settings.sleeper = nullptr;
  services.settings.clock = &common::system_clock();

  ASSERT_TRUE(wqb::session::authorized_brain_session(w.context));
  FakeAnswer reset = FakeAnswer::json(R"({"detail":"x"})", 502);
  reset.close_after_bytes = 0;
  w.sims->queue_post_answers(
      {FakeAnswer::json(R"({"detail":"Too many requests"})", 429).header("Retry-After", "2"),
       FakeAnswer::json(R"({"detail":"down"})", 503), FakeAnswer::json(R"({"detail":"down"})", 503),
       FakeAnswer::json(R"({"detail":"down"})", 503), reset});
  w.sims->queue_poll_answers(
      {FakeAnswer::hanging(), reset, FakeAnswer::json(R"({"detail":"busy"})", 503)});

  std::vector<std::string> runs;
  std::vector<std::string> all;
  for (int r = 0; r < 3; ++r) {
    std::vector<std::string> exprs;
    for (int i = 0; i < 10; ++i) exprs.push_back(fmt::format("r{}_{}", r, i));
    const std::string scope = "scope" + std::to_string(r);
    w.add_pool(scope, exprs);
    auto created = must(create_step_run(w.paths, w.new_run(scope, 10), 8));
    runs.push_back(created.task.id);
    all.insert(all.end(), exprs.begin(), exprs.end());
  }
  for (const auto& id : runs) {
    must(start_run_loop(w.registry, services, id, w.paths, w.context, "step1:runs-updated"));
  }
  // The platform forgets every session once the runs are under way.
  ASSERT_TRUE(testing::RunnerWorld::eventually([&] { return w.sims->accepted_total() >= 6; }));
  w.brain.expire_all_sessions();

  for (const auto& id : runs) ASSERT_TRUE(w.wait_end(id, std::chrono::seconds(120)));

  for (const auto& id : runs) {
    SCOPED_TRACE(id);
    EXPECT_EQ(w.status(id), "completed");
    EXPECT_NE(w.one("SELECT current_stage FROM step_runs WHERE id = '" + id + "'"), "<null>");
    EXPECT_EQ(w.recounted(id), w.totals(id));
  }
  for (const auto& e : all) EXPECT_EQ(w.sims->accepted_for(e), 1u) << e;
  EXPECT_EQ(w.sims->accepted_total(), 30u);
  EXPECT_EQ(w.brain.count("POST", "/authentication"), 2u);  // the first login and one more
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM step_run_expressions WHERE status = 'completed'"), "30");

  // After the 429 its expression was not posted again for 2 seconds.
  const auto spans = w.sims->spans();
  int limited = 0;
  int hung_or_reset = 0;
  for (const auto& s : spans) hung_or_reset += s.method == "GET" && s.status != 200;
  EXPECT_GE(hung_or_reset, 2);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].method != "POST" || spans[i].status != 429) continue;
    ++limited;
    for (std::size_t j = i + 1; j < spans.size(); ++j) {
      if (spans[j].method == "POST" && spans[j].expression == spans[i].expression) {
        EXPECT_GE(spans[j].begin - spans[i].end, milliseconds(1990));
        break;
      }
    }
  }
  EXPECT_EQ(limited, 1);
}

}  // namespace
}  // namespace signalyard::app_service::stage_runner
