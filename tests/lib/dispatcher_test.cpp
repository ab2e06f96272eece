/*
 * Drives the command dispatcher the way the shell does: a named invocation with JSON arguments
 * goes in, and one reply comes back through a callback. The fixture registers the real command
 * table, and single tests then add handlers under existing names to control what a command does.
 * Sync commands answer on the calling thread before invoke() returns, while Task commands answer
 * later from a thread of the TaskRuntime. ReplyBox bridges both cases by turning the callback into
 * a future. A false result from invoke() means the name is unknown; other failures arrive as an
 * error in the reply.
 */
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "commands/app_commands.h"
#include "support/fake_app.h"

namespace signalyard::lib {
namespace {

using commands::CommandCall;
using commands::Mode;
using commands::Output;
using namespace std::chrono_literals;

// Compared with dump() character for character, so key order and the absence of spaces are part of
// the check.
constexpr const char* kTimingJson =
    R"({"alphaSyncDetailIntervalMs":500,"alphaSyncPageIntervalMs":2000,"alphaSubmitPollIntervalMs":5000})";

// Collects the reply of one invocation.
struct ReplyBox {
  std::promise<Output> promise;
  // Has to stay below promise: members are initialised in declaration order and this one is taken
  // from it.
  std::future<Output> future = promise.get_future();
  // Counts every reply, including surplus ones, so tests can check for exactly one answer or none.
  std::atomic<int> calls{0};
  std::thread::id thread;

  // The callback keeps a pointer to this box, so the box must stay alive until the command has
  // answered.
  std::function<void(Output)> fn() {
    return [this](Output out) {
      // Written before the promise is fulfilled, so a test that has seen the future ready can read
      // it without a lock.
      thread = std::this_thread::get_id();
      // Only the first reply fulfils the promise. A second set_value would throw inside the
      // dispatcher's thread and hide the real failure, a calls count above one.
      if (calls.fetch_add(1) == 0) promise.set_value(std::move(out));
    };
  }
  bool ready() const { return future.wait_for(0s) == std::future_status::ready; }
  // Takes the value out of the future, so it can be called once per box. The 30 s wait only
  // reports a late answer; future.get() itself then goes on waiting.
  Output get() {
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready) << "command never answered";
    return future.get();
  }
};

// Gives every test its own app, runtime, state and dispatcher, so handlers added by one test do
// not reach the next.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { register_commands(dispatcher); }
  // Ends the tasks while the dispatcher, state and app they may use still exist.
  void TearDown() override { runtime.shutdown(10s); }

  // Returns what the dispatcher returns, whether the name was accepted. The outcome of the command
  // itself goes to the box.
  bool invoke(const std::string& name, nlohmann::json args, ReplyBox& box) {
    Invocation inv;
    inv.name = name;
    inv.args = std::move(args);
    inv.reply = box.fn();
    return dispatcher.invoke(std::move(inv));
  }

  testing::FakeApp app;
  common::TaskRuntime runtime;
  std::shared_ptr<app_state::AppState> state = std::make_shared<app_state::AppState>();
  // Declared last because it is built from the three members above; it is also destroyed first.
  Dispatcher dispatcher{app, runtime, state};
};

TEST_F(DispatcherTest, TableHasTheFortySixCommandsWithTheirModes) {
  const auto& table = command_table();
  ASSERT_EQ(table.size(), 46u);
  std::set<std::string_view> names;
  std::set<std::string_view> sync;
  for (const auto& entry : table) {
    // A set drops duplicates, so a repeated name would leave fewer than 46 entries here although
    // the table itself has 46.
    names.insert(entry.name);
    if (entry.mode == Mode::Sync) sync.insert(entry.name);
    EXPECT_EQ(dispatcher.mode_of(entry.name), entry.mode) << entry.name;
  }
  EXPECT_EQ(names.size(), 46u) << "duplicate command names";
  // Compares the whole set, so a command that moves to or from Sync fails here. A Sync handler
  // holds up its caller until it is done.
  EXPECT_EQ(sync, (std::set<std::string_view>{"get_runtime_timing_config",
                                              "get_feishu_notification_config",
                                              "save_feishu_notification_config"}));
  EXPECT_EQ(dispatcher.names().size(), 46u);
}

TEST_F(DispatcherTest, TimingConfigIgnoresItsArgumentsAndRepliesBeforeReturning) {
  // Objects, null, an array and a bare string: a command that reads no arguments must not reject
  // any JSON shape.
  const std::vector<nlohmann::json> argument_objects = {
      nlohmann::json::object(),
      nlohmann::json(nullptr),
      nlohmann::json{{"force", true}, {"runId", 7}},
      nlohmann::json::array({1, 2}),
      nlohmann::json("text"),
  };
  for (const auto& args : argument_objects) {
    ReplyBox box;
    ASSERT_TRUE(invoke("get_runtime_timing_config", args, box));
    // Sync: answered on the calling thread before invoke() returned.
    ASSERT_TRUE(box.ready()) << args.dump();
    EXPECT_EQ(box.thread, std::this_thread::get_id());
    Output out = box.get();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->dump(), kTimingJson);
  }
}

TEST_F(DispatcherTest, NamesAreMatchedWholeAndCaseSensitive) {
  // Near misses of real names: changed case, a trailing space, a missing ending, and the empty
  // name.
  for (const char* name :
       {"Get_Runtime_Timing_Config", "GET_RUNTIME_TIMING_CONFIG", "brain_Stop_step1_run",
        "get_runtime_timing_config ", "get_runtime_timing", ""}) {
    ReplyBox box;
    EXPECT_FALSE(invoke(name, nlohmann::json::object(), box)) << name;
    // An unknown name is reported by the return value alone. Calling the reply as well would
    // answer the caller twice.
    EXPECT_EQ(box.calls.load(), 0) << name;
  }
}

// A command with a runId argument, in place of the stage runner's stop command.
class RunIdCommandTest : public DispatcherTest {
 protected:
  void SetUp() override {
    // The base call comes first because it registers the table; the handler added afterwards then
    // takes the place of the one with the same name.
    DispatcherTest::SetUp();
    dispatcher.add({"brain_stop_step1_run", Mode::Task, [this](CommandCall& call) -> Output {
                      auto run_id = call.arg<std::string>("runId");
                      // Passes the error from arg() on unchanged, so the test sees the
                      // dispatcher's own wording and kind.
                      if (!run_id) return tl::unexpected(run_id.error());
                      // Reached only once the argument has been read, so the counter tells a
                      // refused call from one that ran.
                      body_runs.fetch_add(1);
                      return commands::Value(*run_id);
                    }});
  }
  // Atomic because a Task handler runs on another thread than the test that reads it.
  std::atomic<int> body_runs{0};
};

TEST_F(RunIdCommandTest, BadArgumentsRejectWithTheInvalidArgsTextAndTheBodyDoesNotRun) {
  struct Case {
    nlohmann::json args;
    std::string reason;
  };
  // run_id is not taken for runId. A null value counts as present with the wrong type, so it gets
  // the type text and not the missing-key text.
  const std::vector<Case> cases = {
      {{{"run_id", "r-1"}}, "command brain_stop_step1_run missing required key runId"},
      {nlohmann::json::object(), "command brain_stop_step1_run missing required key runId"},
      {{{"runId", 42}}, "type must be string, but is number"},
      {{{"runId", nullptr}}, "type must be string, but is null"},
  };
  for (const auto& c : cases) {
    ReplyBox box;
    // Bad arguments still give true here, since the name is known; the refusal comes through the
    // reply.
    ASSERT_TRUE(invoke("brain_stop_step1_run", c.args, box));
    Output out = box.get();
    ASSERT_FALSE(out) << c.args.dump();
    EXPECT_EQ(out.error(), "invalid args `runId` for command `brain_stop_step1_run`: " + c.reason);
    EXPECT_EQ(out.error().kind, common::ErrorKind::kInvalidInput) << c.args.dump();
  }
  EXPECT_EQ(body_runs.load(), 0);

  // An argument the shell could not read is refused by name, whatever else the call holds.
  ReplyBox unreadable;
  // Built by hand because the fixture's invoke() does not set unreadable_argument. The runId is
  // valid, so an error naming password can only come from the unreadable argument.
  Invocation inv;
  inv.name = "brain_stop_step1_run";
  inv.args = {{"runId", "r-1"}};
  inv.unreadable_argument = shell::UnreadableArgument{"password", "not valid Unicode"};
  inv.reply = unreadable.fn();
  ASSERT_TRUE(dispatcher.invoke(std::move(inv)));
  Output refused = unreadable.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `password` for command `brain_stop_step1_run`: not valid Unicode");
  EXPECT_EQ(refused.error().kind, common::ErrorKind::kInvalidInput);
  EXPECT_EQ(body_runs.load(), 0);

  ReplyBox ok;
  // Extra keys are ignored, and one good call moves the counter from 0 to 1, which shows that the
  // zeros above were not a broken counter.
  ASSERT_TRUE(invoke("brain_stop_step1_run", {{"runId", "r-1"}, {"extra", 1}}, ok));
  Output out = ok.get();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "r-1");
  EXPECT_EQ(body_runs.load(), 1);
}

TEST_F(DispatcherTest, TwoTaskCommandsRunTogetherOnTheirOwnThreadsAndAreBothAnswered) {
  // Each call waits until the other one is running too: run one after the other, they would
  // never meet and both would give up.
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  std::set<std::thread::id> threads;
  dispatcher.add({"brain_list_step1_runs", Mode::Task, [&](CommandCall&) -> Output {
                    std::unique_lock lock(m);
                    // Never counted down again, so the condition stays true for whichever call
                    // wakes last.
                    ++running;
                    threads.insert(std::this_thread::get_id());
                    cv.notify_all();
                    // Shorter than the 30 s in ReplyBox::get(), so commands run one after the
                    // other show up as a false value and not as a missing answer.
                    const bool met = cv.wait_for(lock, 20s, [&] { return running >= 2; });
                    return commands::Value(met);
                  }});
  ReplyBox a, b;
  ASSERT_TRUE(invoke("brain_list_step1_runs", nlohmann::json::object(), a));
  ASSERT_TRUE(invoke("brain_list_step1_runs", nlohmann::json::object(), b));
  // Both replies are awaited before the locals above go out of scope, because the handler uses
  // them by reference.
  Output ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, true);
  EXPECT_EQ(*rb, true);
  EXPECT_EQ(threads.size(), 2u);
  // Neither handler may run on the calling thread, which would block the caller for as long as the
  // command takes.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(a.calls.load() + b.calls.load(), 2);
}

TEST_F(DispatcherTest, AThrowingHandlerAnswersWithAnErrorTextAndTheDispatcherGoesOn) {
  dispatcher.add({"get_feishu_notification_config", Mode::Sync,
                  [](CommandCall&) -> Output { throw std::runtime_error("boom"); }});
  // An int has no what() text, so this covers exceptions outside std::exception; the reply is then
  // only expected to name the command.
  dispatcher.add({"fetch_app_update", Mode::Task, [](CommandCall&) -> Output { throw 7; }});

  ReplyBox sync_box;
  ASSERT_TRUE(invoke("get_feishu_notification_config", nlohmann::json::object(), sync_box));
  Output sync_out = sync_box.get();
  ASSERT_FALSE(sync_out);
  EXPECT_NE(sync_out.error().find("boom"), std::string::npos);
  EXPECT_EQ(sync_out.error().kind, common::ErrorKind::kOther);

  ReplyBox task_box;
  ASSERT_TRUE(invoke("fetch_app_update", nlohmann::json::object(), task_box));
  Output task_out = task_box.get();
  ASSERT_FALSE(task_out);
  EXPECT_NE(task_out.error().find("fetch_app_update"), std::string::npos);

  // A further call shows that neither exception left the dispatcher unable to serve.
  ReplyBox next;
  ASSERT_TRUE(invoke("get_runtime_timing_config", nlohmann::json::object(), next));
  EXPECT_TRUE(next.get());
}

TEST_F(DispatcherTest, HandlerErrorTextsReachThePageUnchanged) {
  // Non-ASCII text, so a change of encoding or an added prefix would break the comparison. Made
  // from plain text, the error gets the kind kOther.
  const std::string text = "当前 Brain 账号工作区未初始化，请先完成 Brain 登录";
  dispatcher.add({"brain_list_step2_runs", Mode::Task,
                  [&](CommandCall&) -> Output { return tl::unexpected(text); }});
  ReplyBox box;
  ASSERT_TRUE(invoke("brain_list_step2_runs", nlohmann::json::object(), box));
  Output out = box.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), text);
  EXPECT_EQ(out.error().kind, common::ErrorKind::kOther);
}

// The page tells failures apart by the kind the error was born with, not by its text.
TEST_F(DispatcherTest, AFailedResultRejectsWithItsOutermostMessageAndTheKindOfItsCause) {
  // Two layers: the context supplies the message that is shown, while kTimeout comes from the
  // inner error. The 120 s text must not appear in the reply.
  const common::Error error =
      common::Error(common::ErrorKind::kTimeout, "request timed out after 120 s")
          .context("failed to call GET /data-sets");
  dispatcher.add({"brain_get_data_sets", Mode::Task,
                  [&](CommandCall&) -> Output { return tl::unexpected(error); }});
  // The same error by the second route, through error_text(). Both routes have to give the same
  // message and kind.
  dispatcher.add({"brain_get_simulation_options", Mode::Task,
                  [&](CommandCall&) -> Output { return commands::error_text(error); }});
  for (const char* name : {"brain_get_data_sets", "brain_get_simulation_options"}) {
    ReplyBox box;
    ASSERT_TRUE(invoke(name, nlohmann::json::object(), box));
    Output out = box.get();
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error(), "failed to call GET /data-sets") << name;
    EXPECT_EQ(out.error().kind, common::ErrorKind::kTimeout) << name;
    EXPECT_FALSE(out.error().object) << name;
  }
}

TEST_F(DispatcherTest, TaskCommandsStartedDuringExitAreStillAnswered) {
  // After this the runtime takes no new tasks, so the command cannot get a thread. invoke() must
  // still return true and reply with an error, or the page would wait forever.
  runtime.shutdown(1s);
  ReplyBox box;
  ASSERT_TRUE(invoke("brain_list_step3_runs", nlohmann::json::object(), box));
  Output out = box.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "failed to start command brain_list_step3_runs");
}

TEST_F(DispatcherTest, CloseStartupSplashscreenWaitsThenSwapsTheWindows) {
  // Taken before invoke(), so the measured time includes the whole delay and the lower bound below
  // cannot fail through scheduling.
  const auto started = std::chrono::steady_clock::now();
  ReplyBox first;
  ASSERT_TRUE(invoke("close_startup_splashscreen", nlohmann::json::object(), first));
  EXPECT_FALSE(first.ready());
  Output out = first.get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, commands::kSplashHandOverDelay);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->is_null());
  // The order matters: the splash window closes first, then main is shown, and only then focused.
  EXPECT_EQ(app.requests(),
            (std::vector<std::string>{"close splashscreen", "show main", "focus main"}));

  // A second call finds no splash window and only shows and focuses main again.
  ReplyBox second;
  ASSERT_TRUE(invoke("close_startup_splashscreen", nlohmann::json::object(), second));
  ASSERT_TRUE(second.get());
  // requests() keeps growing, so the first three entries are from the first call and only the last
  // two from the second.
  EXPECT_EQ(app.requests(), (std::vector<std::string>{"close splashscreen", "show main",
                                                      "focus main", "show main", "focus main"}));
}

TEST_F(DispatcherTest, CloseStartupSplashscreenLeavesTheWindowsAloneWhenTheProgramExits) {
  ReplyBox box;
  ASSERT_TRUE(invoke("close_startup_splashscreen", nlohmann::json::object(), box));
  // Called during the hand-over delay, so the stop cuts the wait short. True means the task has
  // ended, so the request list read below is final.
  EXPECT_TRUE(runtime.shutdown(10s));
  Output out = box.get();
  // Being interrupted by the exit counts as success, not as an error.
  ASSERT_TRUE(out);
  EXPECT_TRUE(app.requests().empty());
}

TEST(CommandCallTest, ChannelArgumentsResolveThroughTheShellsOpener) {
  struct RecordingChannel : shell::Channel {
    std::vector<nlohmann::ordered_json> sent;
    void send(const nlohmann::ordered_json& m) override { sent.push_back(m); }
  };
  auto channel = std::make_shared<RecordingChannel>();
  testing::FakeApp app;
  std::vector<std::uint64_t> opened;
  // Records each id it is asked for, which shows what number the call took out of the arguments.
  auto opener = [&](std::uint64_t id) -> std::shared_ptr<shell::Channel> {
    opened.push_back(id);
    return channel;
  };
  // onEvent has the marked form {"__syChannel": 3}; metadata is a plain string and bad is an
  // object without the marker.
  CommandCall call("install_app_update",
                   {{"onEvent", {{"__syChannel", 3}}}, {"metadata", "x"}, {"bad", {{"id", 1}}}},
                   app, std::make_shared<app_state::AppState>(), {}, opener);
  auto ok = call.channel("onEvent");
  ASSERT_TRUE(ok);
  (*ok)->send({{"event", "Started"}});
  EXPECT_EQ(channel->sent.size(), 1u);
  // The opener was asked once, with the 3 from the marker.
  EXPECT_EQ(opened, std::vector<std::uint64_t>{3});

  for (const char* key : {"metadata", "bad"}) {
    auto wrong = call.channel(key);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), fmt::format("invalid args `{}` for command `install_app_update`: "
                                         "expected a channel",
                                         key));
  }
  // A key that is absent from the arguments is refused as well; its wording is left open here.
  EXPECT_FALSE(call.channel("onProgress"));
}

}  // namespace
}  // namespace signalyard::lib
