// Whole-program test of the stage runner across crashes: runner_host processes are killed
// with SIGKILL while every run polls and again while POSTs hang; a new host logs in, finds no
// run left running, continues them, and every run completes without an expression simulated
// twice.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_brain_server.h"
#include "fakes/fake_brain_simulations.h"
#include "hosts/runner_host_process.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace signalyard {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Host;

constexpr const char* kUser = "kill@example.com";
constexpr const char* kPassword = "pw-kill";

// Each Host block below is a new process, so every one has to log in again before its other calls.
Json login(Host& host) {
  return host.call("brain_login", {{"input", {{"username", kUser}, {"password", kPassword}}}});
}

TEST(RunnerHostKillTest, RunsSurviveTwoKillsWithoutDuplicateSimulations) {
  testing::TempDir home;
  fakes::FakeBrainServer brain;
  auto sims = fakes::install_fake_brain_simulations(brain);
  brain.add_account({.username = kUser,
                     .password = kPassword,
                     .user_id = "UK00001",
                     .permissions = {"BRAIN_LABS"}});
  sims->set_default_life({fakes::progress(0.5), fakes::finished("COMPLETE", "*")});
  // Set before any run is seeded, so a simulation stays at 0.5 and cannot finish ahead of the
  // first kill.
  sims->set_hold_progress(true);

  std::vector<std::string> runs;
  std::vector<std::string> expressions;
  {
    Host host(home.path(), brain.base_url());
    ASSERT_TRUE(login(host).contains("ok"));
    for (int r = 0; r < 3; ++r) {
      std::vector<std::string> exprs;
      // For r = 1 and i = 2 this gives k1_2. All 12 texts differ, so the last loop can count
      // accepted POSTs for each one separately.
      for (int i = 0; i < 4; ++i) exprs.push_back(fmt::format("k{}_{}", r, i));
      expressions.insert(expressions.end(), exprs.begin(), exprs.end());
      auto seeded =
          host.call("@seed_run", {{"scope", "ks" + std::to_string(r)}, {"expressions", exprs}});
      ASSERT_TRUE(seeded.contains("ok")) << seeded.dump();
      runs.push_back(seeded["ok"]["task"]["runId"]);
    }
    // All three poll their first simulation.
    ASSERT_TRUE(eventually([&] {
      auto ids = sims->simulation_ids();
      if (ids.size() < 3) return false;
      for (const auto& id : ids) {
        // A second poll shows that the run got past its POST and is in the polling loop, which is
        // the state the first kill has to hit.
        if (sims->polls_of(id) < 2) return false;
      }
      return true;
    }));
    host.kill9();
  }

  // Second life: the simulations finish, the next POST of every run hangs.
  sims->set_hold_progress(false);
  // One hanging answer for each of the three runs, queued before the new host starts so that their
  // next POSTs meet them.
  sims->queue_post_answers(
      {fakes::FakeAnswer::hanging(), fakes::FakeAnswer::hanging(), fakes::FakeAnswer::hanging()});
  {
    Host host(home.path(), brain.base_url());
    ASSERT_TRUE(login(host).contains("ok"));
    auto summary = host.call("@summary");
    ASSERT_TRUE(summary.contains("ok")) << summary.dump();
    // Read before any restart call, so the statuses come from what login did with the state the
    // killed process left behind.
    for (const auto& run : summary["ok"]["runs"]) EXPECT_NE(run["status"], "running");
    EXPECT_EQ(summary["ok"]["runningExpressions"], 0);
    // One expression per run had been posted at the kill. Its simulation must still be on record,
    // or the restart would have to post it again.
    EXPECT_EQ(summary["ok"]["withSimulation"], 3);
    for (const auto& id : runs) {
      auto restarted = host.call("brain_restart_step1_run", {{"runId", id}});
      ASSERT_TRUE(restarted.contains("ok")) << restarted.dump();
    }
    // The server outlives the hosts, so its count spans both lives: three POSTs from the first and
    // three hanging ones make 6.
    ASSERT_TRUE(eventually([&] { return brain.count("POST", "/simulations") >= 6; }));
    std::this_thread::sleep_for(200ms);
    host.kill9();
  }

  {
    Host host(home.path(), brain.base_url());
    ASSERT_TRUE(login(host).contains("ok"));
    for (const auto& id : runs) {
      auto restarted = host.call("brain_restart_step1_run", {{"runId", id}});
      ASSERT_TRUE(restarted.contains("ok")) << restarted.dump();
    }
    Json summary;
    ASSERT_TRUE(eventually(
        [&] {
          // Assigned to the outer variable so that a timeout prints the last state seen. An empty
          // run list would also pass this loop; the count of 12 alphas below rules that out.
          summary = host.call("@summary")["ok"];
          for (const auto& run : summary["runs"]) {
            if (run["status"] != "completed") return false;
          }
          return true;
        },
        120s))
        << summary.dump();
    std::uint64_t counted = 0;
    for (const auto& run : summary["runs"]) {
      EXPECT_TRUE(run["totalsMatchRecount"].get<bool>()) << run.dump();
      EXPECT_EQ(run["totalCompleted"], 4);
      // Three runs of four expressions each have to add up to 12, with no expression lost or
      // counted twice.
      counted += run["qualifiedPlusUnqualified"].get<std::uint64_t>();
    }
    EXPECT_EQ(summary["alphas"], 12);
    EXPECT_EQ(counted, 12u);
  }
  // Must be exactly one even for expressions whose POST was hanging at the second kill and had to
  // be sent again.
  for (const auto& e : expressions) EXPECT_EQ(sims->accepted_for(e), 1u) << e;
}

}  // namespace
}  // namespace signalyard
