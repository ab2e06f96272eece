/*
 * Drives the notifier end to end: events go in through its methods, a background sender delivers
 * them, and a fake webhook records the requests that arrive. Settings come from a real bootstrap
 * database, so a test steers the sender by saving settings and the fake by choosing its answers.
 * Delivery is asynchronous, so tests wait for the notifier to be idle, or for a request to arrive,
 * before they count messages or read the log. The last test adds the start-up recovery as a source
 * of events.
 */
#include "notifications/feishu_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_state/app_state.h"
#include "app_state/workspace_activation.h"
#include "common/task_runtime.h"
#include "fakes/fake_feishu.h"
#include "notifications/feishu_test_support.h"
#include "notifications/log_check.h"
#include "support/workspace_fixture.h"

namespace signalyard::notifications {
namespace {

using fakes::FakeAnswer;
using fakes::FakeFeishuWebhook;
using testing::BootstrapInstallation;
using testing::kOtherFeishuSecret;

// An upper limit for waits that normally end much sooner; it is reached only when something is
// stuck.
constexpr std::chrono::seconds kWait{10};

// The header colour tells the kinds apart in these tests: green is a completed task, red a failed
// one. at() throws if a level is missing, which fails the test.
std::string header_template(const fakes::FeishuMessage& message) {
  return message.body.at("card").at("header").at("template").get<std::string>();
}

TaskCompletedNotification finished_run() {
  return {.stage = "step1", .run_id = "run-1", .dataset_id = "d", .neutralization = "n"};
}

TaskFailedNotification failed_run() {
  return {.stage = "step1",
          .run_id = "run-1",
          .dataset_id = "d",
          .neutralization = "n",
          .reason = "boom"};
}

// Members are destroyed in reverse order, so the notifier and the runtime go before the webhook
// and the database they work with. Anything the options point to, such as a clock, must be
// declared before this object.
struct RunningNotifier {
  BootstrapInstallation install;
  FakeFeishuWebhook feishu{kOtherFeishuSecret};
  common::TaskRuntime runtime;
  std::shared_ptr<FeishuNotifier> notifier;

  explicit RunningNotifier(FeishuNotifier::Options options = {}) {
    notifier = FeishuNotifier::start(runtime, install.paths, options);
  }
  // Stops the background work while all members still exist; the sender could otherwise reach for
  // a webhook or a database folder that is already gone.
  ~RunningNotifier() { runtime.shutdown(std::chrono::seconds(5)); }
  // A fatal assertion inside a helper leaves only the helper. After a time-out the test is marked
  // as failed but its remaining lines still run.
  void idle() { ASSERT_TRUE(notifier->wait_until_idle(kWait)); }
};

// Goes through three states of the settings with one running notifier: nothing saved, one switch
// off, all on.
TEST(FeishuNotifier, SendsOnlyWhatTheSavedSettingsLetThrough) {
  RunningNotifier n;
  // Nothing saved: every switch is on, but there is no address and no secret.
  dispatch_feishu_notification(*n.notifier, QualifiedFoundNotification{});
  n.notifier->task_completed(finished_run());
  n.notifier->task_failed(failed_run());
  n.notifier->alpha_sync_completed({});
  n.notifier->qualified_check_completed({});
  // Also separates the phases: without this wait, an event still queued could meet the settings
  // saved next.
  n.idle();
  EXPECT_EQ(n.feishu.message_count(), 0u);

  // The failed task goes in first and the completed one second, so a single green message shows
  // that the first was left out and not merely late.
  n.install.save(n.feishu.url(), kOtherFeishuSecret, {.task_failed = false});
  n.notifier->task_failed(failed_run());
  n.notifier->task_completed(finished_run());
  n.idle();
  auto messages = n.feishu.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(header_template(messages[0]), "green");
  EXPECT_TRUE(messages[0].sign_valid);

  // Switched on again: applies from the next event, without a restart.
  n.install.save(n.feishu.url(), kOtherFeishuSecret);
  n.notifier->task_failed(failed_run());
  n.idle();
  messages = n.feishu.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(header_template(messages[1]), "red");
}

// Two failures in a row, first in the settings and then in the delivery, each followed by an event
// that must still be handled.
TEST(FeishuNotifier, UnreadableSettingsAndFailedDeliveriesAreLoggedAndSkipped) {
  RunningNotifier n;
  n.install.store(R"({"webhookUrl":"u"})");
  n.notifier->task_completed(finished_run());
  n.idle();
  n.install.save(n.feishu.url(), kOtherFeishuSecret);
  // One answer is queued, so it meets the completed task alone; the failed task after it gets the
  // fake's usual acceptance. The event with the unreadable settings made no request, which is why
  // two messages are expected and not three.
  n.feishu.enqueue(FakeFeishuWebhook::code(19021, "sign match fail"));
  n.notifier->task_completed(finished_run());
  n.notifier->task_failed(failed_run());
  n.idle();
  // The rejection does not stop the next event.
  ASSERT_EQ(n.feishu.message_count(), 2u);
  // The log file is shared by the whole test binary, so the checks look for a passage and never
  // compare the full text.
  const std::string log = testing::captured_log();
  EXPECT_NE(log.find("taskCompleted notification not sent: the stored settings cannot be read"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("taskCompleted notification failed: feishu webhook rejected message: "
                     "sign match fail"),
            std::string::npos)
      << log;
}

// Throws from the first reading of the time, then tells the real time.
class ThrowOnceClock final : public common::Clock {
 public:
  std::chrono::system_clock::time_point now_utc() const override {
    // exchange returns the old value and sets the flag in one step, so exactly one caller sees
    // false and throws, even with several threads. The flag is mutable because the clock's methods
    // are const.
    if (!thrown_.exchange(true)) throw std::runtime_error("clock broke");
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point now_monotonic() const override {
    return std::chrono::steady_clock::now();
  }

 private:
  mutable std::atomic<bool> thrown_{false};
};

// The failed task comes first and uses up the throw while its message is being prepared, so no
// request is made for it. The completed task reads the time normally and is the one message that
// arrives.
TEST(FeishuNotifier, AnExceptionEndsOnlyItsOwnEvent) {
  ThrowOnceClock clock;
  FeishuNotifier::Options options;
  options.send.clock = &clock;
  RunningNotifier n(options);
  n.install.save(n.feishu.url(), kOtherFeishuSecret);
  n.notifier->task_failed(failed_run());
  n.notifier->task_completed(finished_run());
  n.idle();
  auto messages = n.feishu.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(header_template(messages[0]), "green");
  EXPECT_NE(
      testing::captured_log().find("taskFailed notification failed unexpectedly: clock broke"),
      std::string::npos);
}

// Fills the queue behind a request that gets no answer, then shuts down in that state.
TEST(FeishuNotifier, DispatchNeverWaitsForAHangingWebhook) {
  RunningNotifier n;
  n.install.save(n.feishu.url(), kOtherFeishuSecret);
  // A standing answer applies to each request, unlike a queued one, so a second request would hang
  // as well.
  n.feishu.set_standing(FakeAnswer::hanging());
  // The sender holds the first event in hand, so the other 199 meet a queue of 64.
  n.notifier->task_completed(finished_run());
  // Makes the numbers exact: once the request has arrived, the first event has left the queue and
  // all 64 places are free. Of the 199 that follow, 64 fit and 135 are dropped.
  ASSERT_TRUE(n.feishu.wait_for_messages(1, kWait));
  for (int i = 1; i < 200; ++i) n.notifier->task_completed(finished_run());
  // One sender: the hanging request is the only one.
  EXPECT_EQ(n.feishu.message_count(), 1u);
  EXPECT_NE(testing::captured_log().find(
                "64 notifications are waiting; a taskCompleted notification was dropped"),
            std::string::npos);

  // The shutdown must break off the hanging request instead of waiting for it, and drop the queue
  // without sending it; the count therefore stays at 1. The fixture's destructor calls shutdown
  // once more afterwards, so a repeated call has to be harmless.
  EXPECT_TRUE(n.runtime.shutdown(std::chrono::seconds(5)));
  EXPECT_EQ(n.feishu.message_count(), 1u);
  const std::string log = testing::captured_log();
  EXPECT_NE(log.find("taskCompleted notification failed: failed to call feishu webhook: "
                     "request aborted"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("stopping: 64 queued notifications dropped"), std::string::npos) << log;
  // After the stop nothing is queued any more.
  n.notifier->task_completed(finished_run());
  // A zero wait succeeds only if the notifier is idle already, which shows that the late event was
  // not queued.
  EXPECT_TRUE(n.notifier->wait_until_idle(std::chrono::milliseconds(0)));
}

// The start-up recovery announces each interrupted run through the notifier.
struct RecoveryInstallation {
  RunningNotifier n;
  app_state::AppState state;

  // Prepares a workspace as an interrupted program leaves it: run-a and run-b still running, run-c
  // completed. Only the first two are to be recovered. run-b has the later date and another stage,
  // so the order of the cards can be told from their titles.
  RecoveryInstallation() {
    state.storage = n.install.paths;
    auto db = testing::must(storage::open_encrypted_database(
        testing::kTestDbKey, n.install.dir / storage::workspace_file_name("U1")));
    testing::must(storage::apply_workspace_schema(db));
    testing::insert_run(db, "run-a", "running", "2026-01-01T00:00:00Z");
    testing::insert_expression(db, "a1", "run-a", 1, "pending");
    testing::insert_expression(db, "a2", "run-a", 2, "completed");
    testing::insert_run(db, "run-b", "running", "2026-01-02T00:00:00Z", "step2");
    testing::insert_expression(db, "b1", "run-b", 1, "running");
    testing::insert_run(db, "run-c", "completed", "2026-01-03T00:00:00Z");
  }

  // Joins the columns of a run into one text so that installations can be compared as plain lists.
  // In SQL a null part would make the whole text null. The finishing time is reduced to 0 or 1,
  // because the moment itself differs between installations.
  std::vector<std::string> runs() {
    auto db = testing::must(storage::open_workspace_database(state.storage));
    return testing::column_texts(
        db,
        "SELECT id || ' ' || status || ' ' || current_stage || ' ' || total_scheduled || ' ' || "
        "total_completed || ' ' || (finished_at IS NOT NULL) FROM step_runs ORDER BY id");
  }
};

// Runs the same recovery three times, with an accepting webhook, a rejecting one and no settings
// at all, and expects equal rows in the database each time.
TEST(FeishuNotifier, RecoveredRunsSendRedCardsAndEndAlikeWhateverTheWebhookSays) {
  RecoveryInstallation announced;
  announced.n.install.save(announced.n.feishu.url(), kOtherFeishuSecret);
  testing::must(app_state::activate_brain_workspace(*announced.n.notifier, announced.state, "U1"));
  announced.n.idle();
  const auto messages = announced.n.feishu.messages();
  ASSERT_EQ(messages.size(), 2u);
  const std::vector<std::string> titles = {"二阶段任务异常", "一阶段任务异常"};  // newest first
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& card = messages[i].body.at("card");
    EXPECT_EQ(header_template(messages[i]), "red");
    EXPECT_EQ(card.at("header").at("title").at("content"), titles[i]);
    EXPECT_EQ(card.at("elements").size(), 1u);
    // Index 3 is the reason, after the run id, the dataset and the neutralization. That there is a
    // single element means the card has no note.
    EXPECT_EQ(card.at("elements")[0].at("fields")[3].at("text").at("content"),
              std::string("**异常原因**\n") + app_state::kRecoveredRunReason);
  }

  RecoveryInstallation rejected;
  rejected.n.install.save(rejected.n.feishu.url(), kOtherFeishuSecret);
  rejected.n.feishu.set_standing(FakeFeishuWebhook::code(19021, "sign match fail"));
  testing::must(app_state::activate_brain_workspace(*rejected.n.notifier, rejected.state, "U1"));
  rejected.n.idle();
  // Both cards were tried once: the rejection of the first neither stopped the second nor led to
  // another attempt.
  EXPECT_EQ(rejected.n.feishu.message_count(), 2u);

  RecoveryInstallation silent;  // nothing saved
  testing::must(app_state::activate_brain_workspace(*silent.n.notifier, silent.state, "U1"));
  silent.n.idle();
  EXPECT_EQ(silent.n.feishu.message_count(), 0u);

  EXPECT_EQ(rejected.runs(), silent.runs());
  EXPECT_EQ(announced.runs(), silent.runs());
  // run-a had two expressions, one of them completed, so the row ends in 2 scheduled, 1 completed
  // and 1 for a finishing time that is now set.
  EXPECT_EQ(silent.runs()[0],
            std::string("run-a stopped ") + app_state::kRecoveredRunStage + " 2 1 1");
}

}  // namespace
}  // namespace signalyard::notifications
