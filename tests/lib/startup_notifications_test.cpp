#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app_state/app_state.h"
#include "common/task_runtime.h"
#include "lib/startup.h"
#include "notifications/feishu_notifier.h"
#include "support/fake_app.h"

namespace signalyard::lib {
namespace {

TEST(StartNotifications, TheFeishuNotifierBecomesTheAppsNotificationSink) {
  testing::FakeApp app;
  common::TaskRuntime runtime;
  start_notifications(app, runtime, app_state::AppState().storage);
  auto sink = app.state<notifications::NotificationSink>();
  ASSERT_TRUE(sink);
  EXPECT_NE(dynamic_cast<notifications::FeishuNotifier*>(sink.get()), nullptr);
  // Its sender is a task of the runtime and ends with it.
  EXPECT_EQ(runtime.active_count(), 1u);
  EXPECT_TRUE(runtime.shutdown(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace signalyard::lib
