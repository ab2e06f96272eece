// A runner_host process driven from a test: its stdin and stdout as JSON lines, SIGKILL, and a
// polling helper. The host runs with its own XDG folders below `home` and the fake platform's
// URL, with the test-only short pauses (SIGNALYARD_TEST_RUNNER_FAST=1).
//
//   Host host(home.path(), brain.base_url());
//   auto reply = host.call("brain_login", {{"input", {...}}});   // {"ok": ...} or {"error": ...}
//   host.kill9();
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/piped_child.h"

extern char** environ;

namespace signalyard::testing {

// One runner_host process with its stdin and stdout.
class Host {
 public:
  using Json = nlohmann::json;

  // `extra_env` ("NAME=value") replaces the variables of those names.
  Host(const std::filesystem::path& home, const std::string& api_url,
       const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v(*e);
      if (v.rfind("XDG_DATA_HOME=", 0) == 0 || v.rfind("XDG_STATE_HOME=", 0) == 0 ||
          v.rfind("SIGNALYARD_", 0) == 0) {
        continue;
      }
      bool replaced = false;
      for (const auto& extra : extra_env) {
        replaced = replaced || v.rfind(extra.substr(0, extra.find('=') + 1), 0) == 0;
      }
      if (replaced) continue;
      env_text.push_back(v);
    }
    env_text.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env_text.push_back("XDG_STATE_HOME=" + (home / "state").string());
    env_text.push_back("SIGNALYARD_BRAIN_API_URL=" + api_url);
    env_text.push_back("SIGNALYARD_TEST_RUNNER_FAST=1");
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    const auto child = spawn_piped_child(SY_RUNNER_HOST_PATH, envp.data());
    if (child.pid < 0) throw std::runtime_error("spawn failed");
    pid_ = child.pid;
    to_ = child.to;
    from_ = child.from;
    reader_ = std::thread([this] { read_lines(); });
    wait_for([&] { return ready_; }, std::chrono::seconds(60));
  }
  ~Host() {
    if (pid_ > 0) kill9();
    if (reader_.joinable()) reader_.join();
  }

  // Sends a command and waits for its reply; the reply object ({"ok"} or {"error"}).
  Json call(const std::string& cmd, const Json& args = Json::object(),
            std::chrono::seconds timeout = std::chrono::seconds(60)) {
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

// Polls `pred` every 20 ms until it holds or `timeout` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace signalyard::testing
