// One program per data folder, with the real program: a second launch shows the running
// program's window and ends; a program that was killed, is frozen, or is ending after an update
// never leaves two programs on one data folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "lib/update_restart.h"
#include "platform/known_folders.h"
#include "platform/single_instance.h"
#include "shell/gui_fixture.h"
#include "shell/gui_harness.h"
#include "support/fake_app.h"

namespace signalyard::testing {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr const char* kAskedLine = "[instance] another launch asked for the window";
constexpr const char* kHandedOverLine = "[instance] the program is already running";
constexpr const char* kStartedLine = "[startup] windows open";

class InstanceTest : public ProgramWindowTest {
 protected:
  // The program of `h`, started directly (so that the process is the program itself) and
  // without a D-Bus session: the database key lives in the key file.
  std::unique_ptr<ChildProcess> launch(const ProgramHome& h, const std::string& output,
                                       std::map<std::string, std::string> env = {}) {
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (h.root() / "no-bus").string();
    return std::make_unique<ChildProcess>(std::vector<std::string>{program_path()},
                                          h.environment(env), h.root() / output);
  }

  bool main_shown(std::chrono::milliseconds limit) {
    return wait_until([&] { return probe.viewable("main").has_value(); }, limit);
  }

  int main_windows() const {
    int n = 0;
    for (const auto& w : probe.windows()) n += w.role == "main" ? 1 : 0;
    return n;
  }
};

TEST_F(InstanceTest, ASecondLaunchShowsTheRunningWindowAndEndsWithoutOneOfItsOwn) {
  const struct {
    const char* name;
    bool long_home;
  } cases[] = {{"home below the temporary folder", false}, {"a HOME of 200 characters", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramHome h;
    std::map<std::string, std::string> env;
    std::filesystem::path data = h.app_data_dir();
    if (c.long_home) {
      std::string long_home = h.root().string() + "/";
      long_home += std::string(200 - long_home.size(), 'h');
      ASSERT_EQ(long_home.size(), 200u);
      std::filesystem::create_directories(long_home);
      env = {{"HOME", long_home}, {"XDG_DATA_HOME", ""}};
      data = std::filesystem::path(long_home) / ".local/share/com.norvath.signalyard";
    }
    auto first = launch(h, "first.log", env);
    ASSERT_TRUE(main_shown(90s)) << "main window never shown";

    // The user works in another program, then minimises ours.
    ASSERT_TRUE(probe.cover_screen("other-program"));
    ASSERT_TRUE(wait_until([&] { return probe.topmost_role() == "other-program"; }, 5s));
    ASSERT_EQ(probe.focused_role(), "other-program");
    ASSERT_TRUE(probe.minimise("main"));
    ASSERT_TRUE(wait_until([&] { return !probe.viewable("main"); }, 5s));

    const auto start = std::chrono::steady_clock::now();
    env["DESKTOP_STARTUP_ID"] = "sy-test-second-launch";
    auto second = launch(h, "second.log", env);
    std::optional<int> status;
    bool extra_window = false;
    wait_until(
        [&] {
          extra_window = extra_window || main_windows() > 1 || probe.find("splashscreen");
          status = second->wait(0ms);
          return status.has_value();
        },
        20s, 20ms);
    ASSERT_TRUE(status) << "the second launch did not end within 20 s";
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(extra_window) << "the second launch showed a window";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    // The running program's window is back: de-iconified, above the other program, focused.
    EXPECT_TRUE(main_shown(5s)) << "the minimised window was not shown again";
    EXPECT_TRUE(wait_until([&] { return probe.topmost_role() == "main"; }, 5s));
    EXPECT_TRUE(wait_until([&] { return probe.focused_role() == "main"; }, 5s));
    EXPECT_TRUE(first->running());
    EXPECT_EQ(main_windows(), 1);

    // One line each; the second launch opened nothing of its own.
    const std::string output = read_bytes(h.root() / "second.log");
    EXPECT_TRUE(contains(output, kHandedOverLine)) << output;
    // The log file is written at once; standard output only at the end.
    const std::string log = read_bytes(h.log_file());
    EXPECT_EQ(count_of(log, kStartedLine), 1) << log;
    EXPECT_TRUE(contains(log, kAskedLine));
    EXPECT_TRUE(contains(read_bytes(h.root() / "first.log"), kAskedLine));
    EXPECT_TRUE(std::filesystem::exists(data / "instance.lock"));

    first.reset();
    ASSERT_TRUE(wait_until([&] { return !probe.find("main"); }, 30s));
  }
}

// The running program was killed, or is frozen (SIGSTOP): a launch gets no answer. It waits for
// the lock and becomes the running program once the kernel has dropped it, or gives up.
TEST_F(InstanceTest, ALaunchWhileTheProgramDoesNotAnswerStartsOnlyOnceItIsGone) {
  const struct {
    const char* name;
    bool freeze;
    std::optional<std::chrono::seconds> kill_after;
  } cases[] = {
      {"killed with SIGKILL", false, 0s},
      {"frozen", true, std::nullopt},
      {"frozen, then killed 4 s later", true, 4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramHome h;
    auto first = launch(h, "first.log");
    ASSERT_TRUE(main_shown(90s)) << "main window never shown";
    const unsigned long first_window = probe.viewable("main")->id;
    ASSERT_EQ(::kill(first->pid(), c.freeze ? SIGSTOP : SIGKILL), 0);

    const auto start = std::chrono::steady_clock::now();
    auto second = launch(h, "second.log");
    if (c.freeze && c.kill_after) {
      std::this_thread::sleep_for(*c.kill_after);
      ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
    }
    if (!c.kill_after) {
      // Gives up within 20 s with a message, and has started nothing.
      auto status = second->wait(20s);
      ASSERT_TRUE(status) << "the launch kept waiting";
      EXPECT_NE(*status, 0);
      const std::string output = read_bytes(h.root() / "second.log");
      EXPECT_TRUE(contains(output, "already running on this data folder but did not answer"))
          << output;
      EXPECT_EQ(count_of(read_bytes(h.log_file()), kStartedLine), 1);
      EXPECT_EQ(main_windows(), 1);
      // The frozen program goes on once it may.
      ASSERT_EQ(::kill(first->pid(), SIGCONT), 0);
      EXPECT_TRUE(first->running());
    } else {
      // Becomes the running program: its own window, after the killed one's went.
      EXPECT_TRUE(wait_until(
          [&] {
            const auto shown = probe.viewable("main");
            return second->running() && shown && shown->id != first_window && main_windows() == 1;
          },
          60s))
          << read_bytes(h.root() / "second.log");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
      EXPECT_EQ(count_of(read_bytes(h.log_file()), kStartedLine), 2) << read_bytes(h.log_file());
    }
    first.reset();
    second.reset();
    ASSERT_TRUE(wait_until([&] { return !probe.find("main"); }, 30s));
  }
}

// The process ids of this process's children running `program`.
std::vector<pid_t> children_running(const std::string& program) {
  std::vector<pid_t> out;
  const auto exe = std::filesystem::canonical(program);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) != exe) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    pid_t parent = 0;
    stat >> pid >> comm >> state >> parent;
    if (parent == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

// The restart after an installed update: the exiting program releases its data folder before
// it starts the installed program, which becomes the running program instead of asking the
// exiting one to show a window and ending.
TEST_F(InstanceTest, TheProgramStartedAfterAnUpdateBecomesTheRunningProgram) {
  ProgramHome h;
  ASSERT_TRUE(platform::create_private_dir(h.app_data_dir()));
  std::atomic<int> requests{0};
  auto claim = must(platform::try_claim(h.app_data_dir()));
  ASSERT_TRUE(claim);
  claim->serve([&requests](const platform::ShowRequest&, std::function<void()>) { ++requests; });

  // The installed program starts with this process's environment, as after an update.
  const auto environment =
      h.environment({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (h.root() / "no-bus").string()}});
  ::clearenv();
  for (const auto& entry : environment) {
    const auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  FakeApp app;
  common::TaskRuntime runtime;
  lib::UpdateRestart restart(app, runtime, 0ms);
  restart.exit_and_restart(program_path());
  ASSERT_TRUE(wait_until([&] { return !app.exits().empty(); }, 10s));
  // What the process entry does once its loop has ended.
  claim->stop_serving();
  lib::start_requested_program(restart, *claim);

  EXPECT_TRUE(main_shown(90s)) << "the installed program never showed its window";
  EXPECT_EQ(requests.load(), 0);
  auto again = must(platform::try_claim(h.app_data_dir()));
  EXPECT_FALSE(again) << "the installed program does not hold the data folder";

  const auto started = children_running(program_path());
  ASSERT_EQ(started.size(), 1u);
  ::kill(started.front(), SIGTERM);
  int status = 0;
  ::waitpid(started.front(), &status, 0);
  ASSERT_TRUE(wait_until([&] { return !probe.find("main"); }, 30s));
  runtime.shutdown(5s);
}

}  // namespace
}  // namespace signalyard::testing
