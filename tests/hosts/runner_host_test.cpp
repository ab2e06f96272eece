// Whole-program test of the stage runner across crashes: runner_host processes are killed
// with SIGKILL while every run polls and again while POSTs hang; a new host logs in, finds no
// run left running, continues them, and every run completes without an expression simulated
// twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_brain_server.h"
#include "fakes/fake_brain_simulations.h"
#include "support/database.h"
#include "support/piped_child.h"
#include "support/temp_dir.h"

extern char** environ;

namespace signalyard {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// One runner_host process with its stdin and stdout.
class Host {
 public:
  Host(const std::filesystem::path& home, const std::string& api_url) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v(*e);
      if (v.rfind("XDG_DATA_HOME=", 0) == 0 || v.rfind("XDG_STATE_HOME=", 0) == 0 ||
          v.rfind("SIGNALYARD_", 0) == 0) {
        continue;
      }
      env_text.push_back(v);
    }
    env_text.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env_text.push_back("XDG_STATE_HOME=" + (home / "state").string());
    env_text.push_back("SIGNALYARD_BRAIN_API_URL=" + api_url);
    env_text.push_back("SIGNALYARD_TEST_RUNNER_FAST=1");
    std::vector<char*> envp;
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    const auto child = testing::spawn_piped_child(SY_RUNNER_HOST_PATH, envp.data());
    if (child.pid < 0) throw std::runtime_error("spawn failed");
    pid_ = child.pid;
    to_ = child.to;
    from_ = child.from;
    reader_ = std::thread([this] { read_lines(); });
    wait_for([&] { return ready_; }, 60s);
  }
  ~Host() {
    if (pid_ > 0) kill9();
    if (reader_.joinable()) reader_.join();
  }

  // Sends a command and waits for its reply; the reply object ({"ok"} or {"error"}).
  Json call(const std::string& cmd, const Json& args = Json::object(),
            std::chrono::seconds timeout = 60s) {
    const int id = ++next_id_;
    const std::string line = Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("write failed");
    }
    Json reply;
    if (!wait_for([&] { return replies_.count(id) > 0; }, timeout)) {
      throw std::runtime_error("no reply to " + cmd);
    }
    std::lock_guard lock(mutex_);
    return replies_[id];
  }

  void kill9() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close(to_);
  }

 private:
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, pred);
  }

  void read_lines() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        auto value = Json::parse(buffer.substr(0, nl), nullptr, false);
        buffer.erase(0, nl + 1);
        std::lock_guard lock(mutex_);
        if (value.contains("ready")) ready_ = true;
        if (value.contains("id") && value["id"].is_number())
          replies_[value["id"].get<int>()] = value;
        changed_.notify_all();
      }
    }
    close(from_);
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Json> replies_;
  bool ready_ = false;
  int next_id_ = 0;
};

constexpr const char* kUser = "kill@example.com";
constexpr const char* kPassword = "pw-kill";

Json login(Host& host) {
  return host.call("brain_login", {{"input", {{"username", kUser}, {"password", kPassword}}}});
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds timeout = 60s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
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
  sims->set_hold_progress(true);

  std::vector<std::string> runs;
  std::vector<std::string> expressions;
  {
    Host host(home.path(), brain.base_url());
    ASSERT_TRUE(login(host).contains("ok"));
    for (int r = 0; r < 3; ++r) {
      std::vector<std::string> exprs;
      for (int i = 0; i < 4; ++i)
        exprs.push_back("k" + std::to_string(r) + "_" + std::to_string(i));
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
        if (sims->polls_of(id) < 2) return false;
      }
      return true;
    }));
    host.kill9();
  }

  // Second life: the simulations finish, the next POST of every run hangs.
  sims->set_hold_progress(false);
  sims->queue_post_answers(
      {fakes::FakeAnswer::hanging(), fakes::FakeAnswer::hanging(), fakes::FakeAnswer::hanging()});
  {
    Host host(home.path(), brain.base_url());
    ASSERT_TRUE(login(host).contains("ok"));
    auto summary = host.call("@summary");
    ASSERT_TRUE(summary.contains("ok")) << summary.dump();
    for (const auto& run : summary["ok"]["runs"]) EXPECT_NE(run["status"], "running");
    EXPECT_EQ(summary["ok"]["runningExpressions"], 0);
    EXPECT_EQ(summary["ok"]["withSimulation"], 3);
    for (const auto& id : runs) {
      auto restarted = host.call("brain_restart_step1_run", {{"runId", id}});
      ASSERT_TRUE(restarted.contains("ok")) << restarted.dump();
    }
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
      counted += run["qualifiedPlusUnqualified"].get<std::uint64_t>();
    }
    EXPECT_EQ(summary["alphas"], 12);
    EXPECT_EQ(counted, 12u);
  }
  for (const auto& e : expressions) EXPECT_EQ(sims->accepted_for(e), 1u) << e;
}

}  // namespace
}  // namespace signalyard
