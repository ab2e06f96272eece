// Whole-program test of the qualified-alpha check across a crash: a runner_host is killed
// (SIGKILL) right after the platform answered its 8th PnL request; the next program requests
// only the series it has no cache row for, every cached row reads back, and the verdicts equal
// those of a run that was never interrupted.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/fake_brain_alpha_library.h"
#include "fakes/fake_brain_pnl.h"
#include "fakes/fake_brain_server.h"
#include "hosts/runner_host_process.h"
#include "support/check_series.h"
#include "support/temp_dir.h"

namespace signalyard {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Host;

constexpr const char* kCheckUser = "check@example.com";
constexpr const char* kCheckPassword = "pw-check";
// The seeded creation dates use day i + 1 of January, so this can't pass 31; above 21 the factor
// 0.05 * i would exceed 1.
constexpr int kTargets = 20;
// No Secret Service: the database key lives in the home's key file alone, so hosts of other
// tests running meanwhile (one keyring for all) never hand this one their key.
const std::vector<std::string> kNoKeyring = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};

// Two digits make text order equal number order (T02 before T10), and the T prefix lets verdicts()
// leave out P1 and P2.
std::string target_id(int i) { return fmt::format("T{:02}", i); }

// The fake platform: two submitted alphas and every alpha's PnL; counts the PnL answers.
struct Platform {
  fakes::FakeBrainServer brain;
  std::shared_ptr<fakes::FakeBrainAlphaLibrary> library =
      fakes::install_fake_brain_alpha_library(brain);
  // Filled before the PnL route is added and not changed afterwards, so the handler reads it
  // without the mutex, which guards pnl_answers.
  std::map<std::string, std::vector<std::pair<std::string, double>>> records;
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::string> pnl_answers;  // alpha ids, in answer order

  Platform() {
    brain.add_account({.username = kCheckUser, .password = kCheckPassword, .user_id = "UC00001"});
    for (const auto& [id, correlation, sharpe] :
         {std::tuple<const char*, double, double>{"P1", 1.0, 1.5}, {"P2", 0.5, 1.0}}) {
      library->add(id, "2025-06-01T00:00:00Z",
                   testing::platform_body(id, std::string("USA"), "2026-02-01T00:00:00Z", sharpe));
      records[id] = testing::cumulative(testing::correlated_days(correlation));
    }
    // The targets get a PnL record but no library entry; sign_in_and_seed writes their alpha rows
    // straight into the database. The factor runs from 0 for T00 to 0.95 for T19, to spread the
    // verdicts.
    for (int i = 0; i < kTargets; ++i) {
      records[target_id(i)] = testing::cumulative(testing::correlated_days(0.05 * i));
    }
    brain.route("GET", fakes::kFakePnlPattern,
                [this](fakes::FakeBrainServer&, const fakes::BrainCall& call) {
                  fakes::FakeAnswer answer;
                  if (!call.session) {
                    answer.status = 401;
                    return answer;
                  }
                  const std::string id = call.param("id");
                  answer.body = fakes::fake_pnl_recordset_body(records.at(id));
                  {
                    // The id is recorded before the answer is returned, so a waiter can wake while
                    // the host has not yet received this series.
                    std::lock_guard lock(mutex);
                    pnl_answers.push_back(id);
                  }
                  answered.notify_all();
                  return answer;
                });
  }
  std::vector<std::string> answers() {
    std::lock_guard lock(mutex);
    return pnl_answers;
  }
};

// A failed command is recorded as a test failure and yields null instead of ending the test, so
// callers must cope with a null result.
Json ok(Host& host, const std::string& cmd, const Json& args = Json::object()) {
  Json reply = host.call(cmd, args);
  EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply.dump();
  return reply.value("ok", Json());
}

// Fills the workspace with the alphas to check, one bound row per target: i = 3 gives T03, Sharpe
// 1.36 and 2026-01-04.
void sign_in_and_seed(Host& host) {
  ok(host, "brain_login", {{"input", {{"username", kCheckUser}, {"password", kCheckPassword}}}});
  Json rows = Json::array();
  for (int i = 0; i < kTargets; ++i) {
    rows.push_back({target_id(i), 1.3 + 0.02 * i, fmt::format("2026-01-{:02}T00:00:00Z", i + 1)});
  }
  ok(host, "@sql",
     {{"sql",
       "INSERT INTO alphas (alpha_id, expression, expression_hash, region, is_sharpe, "
       "is_fitness, is_turnover, date_created, last_synced_at) VALUES (?1, 'rank(' || ?1 || ')', "
       "'h-' || ?1, 'USA', ?2, 1.2, 0.2, ?3, 'old')"},
      {"rows", rows}});
}

void start_check(Host& host) {
  ok(host, "brain_start_qualified_alpha_check",
     {{"request", {{"query", Json::object()}, {"mode", "full"}}}});
}

// Polls with the default limit of 60 seconds and returns the last status seen, even after a
// timeout. The is_object() test comes first so that a null from a failed call is polled again
// instead of being indexed.
Json wait_for_check(Host& host) {
  Json status;
  EXPECT_TRUE(eventually([&] {
    status = ok(host, "brain_get_qualified_alpha_check_status");
    return status.is_object() && !status["isRunning"].get<bool>();
  }));
  return status;
}

// The fixed order lets the results of two runs be compared as whole arrays.
Json verdicts(Host& host) {
  return ok(host, "@query",
            {{"sql",
              "SELECT alpha_id, self_correlation, submission_override, submission_override_reason "
              "FROM alphas WHERE alpha_id LIKE 'T%' ORDER BY alpha_id"}});
}

TEST(QualifiedCheckHostKillTest, ARestartFetchesOnlyWhatWasNotCachedAndDecidesTheSame) {
  Platform platform;
  testing::TempDir home;
  {
    Host host(home.path(), platform.brain.base_url(), kNoKeyring);
    sign_in_and_seed(host);
    start_check(host);
    {
      // The wait needs the platform's mutex, and the inner block releases it before the kill so
      // that handlers are not held up.
      std::unique_lock lock(platform.mutex);
      ASSERT_TRUE(
          platform.answered.wait_for(lock, 60s, [&] { return platform.pnl_answers.size() >= 8; }));
    }
    host.kill9();
  }
  // The length of this copy is the split point: answers after it are counted as the second host's.
  // More than 8 may have been given before the kill took effect.
  const auto first_life = platform.answers();
  ASSERT_GE(first_life.size(), 8u);

  Json second_verdicts;
  {
    Host host(home.path(), platform.brain.base_url(), kNoKeyring);
    ok(host, "brain_login", {{"input", {{"username", kCheckUser}, {"password", kCheckPassword}}}});
    // The cache is read before the new check starts, so it shows what survived the kill and not
    // what the second host fetched.
    const Json cached =
        ok(host, "@query", {{"sql", "SELECT alpha_id, series_json FROM alpha_pnl_series_cache"}});
    std::set<std::string> cached_ids;
    for (const auto& row : cached) {
      cached_ids.insert(row[0].get<std::string>());
      // Every stored row is whole: an array of [date, number] pairs.
      const Json series = Json::parse(row[1].get<std::string>(), nullptr, false);
      ASSERT_TRUE(series.is_array() && !series.empty()) << row.dump();
      for (const auto& pair : series) {
        EXPECT_TRUE(pair.is_array() && pair.size() == 2 && pair[0].is_string() &&
                    pair[1].is_number())
            << row.dump();
      }
    }
    // Seven and not eight, because the eighth answer is counted before the host can store it. P1
    // and P2 must be among the rows, since the expected requests below are built from targets
    // alone.
    EXPECT_GE(cached_ids.size(), 7u);
    EXPECT_TRUE(cached_ids.count("P1") && cached_ids.count("P2"));

    start_check(host);
    const Json status = wait_for_check(host);
    EXPECT_EQ(status["phase"], "达标 Alpha 可提交检查完成，结果已更新") << status.dump();
    EXPECT_EQ(status["failedTargetCount"], 0);
    // All 20 targets count as processed, including those whose series came from the cache.
    EXPECT_EQ(status["processedTargetCount"], kTargets);

    const auto all = platform.answers();
    // A multiset ignores the order but keeps duplicates, so a series requested twice fails the
    // comparison. If P1, P2 and T00 to T05 were cached, exactly T06 to T19 must appear, once each.
    std::multiset<std::string> second_life(all.begin() + static_cast<long>(first_life.size()),
                                           all.end());
    std::multiset<std::string> expected;
    for (int i = 0; i < kTargets; ++i) {
      if (!cached_ids.count(target_id(i))) expected.insert(target_id(i));
    }
    EXPECT_EQ(second_life, expected);
    second_verdicts = verdicts(host);
  }

  // The same library checked without interruption.
  testing::TempDir other_home;
  // A new home starts with no cache rows, while the same platform serves the same records.
  Host host(other_home.path(), platform.brain.base_url(), kNoKeyring);
  sign_in_and_seed(host);
  start_check(host);
  wait_for_check(host);
  const Json uninterrupted = verdicts(host);
  // Checked first, so that two empty results can't pass as equal.
  ASSERT_EQ(uninterrupted.size(), static_cast<std::size_t>(kTargets));
  EXPECT_EQ(second_verdicts, uninterrupted);
  // The library gives every kind of verdict.
  std::set<std::string> kinds;
  // Each entry joins the override and its reason. Two distinct pairs are required, because equal
  // verdicts would prove little if every target were decided alike.
  for (const auto& row : uninterrupted) kinds.insert(row[2].dump() + row[3].dump());
  EXPECT_EQ(kinds.size(), 2u) << uninterrupted.dump();
}

}  // namespace
}  // namespace signalyard
