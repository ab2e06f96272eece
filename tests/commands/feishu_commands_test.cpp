/*
 * Tests reading, saving and trying out the Feishu notification settings, with a real database on
 * one side and a fake webhook on the other. FeishuApp points the application state at the
 * database, so what a command saves can be read back from storage and what a test stores is seen
 * by the next command. Message sending is tested mostly through the function behind the command,
 * which accepts a fixed clock, and once through the command itself.
 */
#include "commands/feishu_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app_state/app_state.h"
#include "common/json/writer.h"
#include "fakes/fake_feishu.h"
#include "notifications/feishu_test_support.h"
#include "support/fake_app.h"

namespace signalyard::commands {
namespace {

using fakes::FakeFeishuWebhook;
using testing::kOtherFeishuSecret;

// The application as the settings dialog reaches it: the state over a real bootstrap database.
struct FeishuApp {
  // Declared before state, so it is destroyed after it and the storage outlives the state that
  // refers to it.
  testing::BootstrapInstallation install;
  // Built with the secret that the sending test also saves, so the signature of a sent message can
  // be checked on arrival.
  FakeFeishuWebhook feishu{kOtherFeishuSecret};
  testing::FakeApp app;
  std::shared_ptr<app_state::AppState> state = std::make_shared<app_state::AppState>();

  FeishuApp() { state->storage = install.paths; }

  // The command's JSON text, or "error: " and its text.
  std::string invoke(Handler handler, const std::string& name, const std::string& args) {
    CommandCall call(name, nlohmann::json::parse(args), app, state);
    return text_of(handler(call));
  }
  // Static and apart from invoke, so output obtained without a CommandCall is rendered in the same
  // form. A command with nothing to return gives "null".
  static std::string text_of(const Output& out) {
    return out ? common::json::dump(*out) : "error: " + out.error();
  }
};

// With nothing stored, reading gives empty strings and all switches on. Saving trims the URL and
// the secret, and a refused save must leave the previous settings as they were.
TEST(FeishuCommands, GetAndSaveThroughTheEntries) {
  FeishuApp f;
  EXPECT_EQ(f.invoke(get_feishu_notification_config, "get_feishu_notification_config", "{}"),
            R"({"webhookUrl":"","secret":"","eventSettings":{"qualifiedFound":true,)"
            R"("taskCompleted":true,"taskFailed":true,"alphaSyncCompleted":true,)"
            R"("qualifiedCheckCompleted":true}})");

  const std::string save_args =
      R"({"input":{"webhookUrl":" https://h/hook/1 ","secret":" s ","eventSettings":{)"
      R"("qualifiedFound":false,"taskCompleted":true,"taskFailed":true,)"
      R"("alphaSyncCompleted":true,"qualifiedCheckCompleted":false}}})";
  EXPECT_EQ(f.invoke(save_feishu_notification_config, "save_feishu_notification_config", save_args),
            "null");
  const std::string saved =
      R"({"webhookUrl":"https://h/hook/1","secret":"s","eventSettings":{"qualifiedFound":false,)"
      R"("taskCompleted":true,"taskFailed":true,"alphaSyncCompleted":true,)"
      R"("qualifiedCheckCompleted":false}})";
  EXPECT_EQ(f.install.stored(), saved);
  // The secret goes back to the dialog, which edits it.
  EXPECT_EQ(f.invoke(get_feishu_notification_config, "get_feishu_notification_config", "{}"),
            saved);

  struct Case {
    const char* args;
    const char* error;
  };
  // The first three fail while the input is read, the last two on its values. Those two omit
  // eventSettings and still get that far, so it is optional, but once given it must be complete.
  // With both texts empty the link is reported first, and a secret of one space counts as empty.
  const Case refused[] = {
      {"{}",
       "invalid args `input` for command `save_feishu_notification_config`: command "
       "save_feishu_notification_config missing required key input"},
      {R"({"input":{"webhookUrl":"u"}})",
       "invalid args `input` for command `save_feishu_notification_config`: missing field "
       "`secret`"},
      {R"({"input":{"webhookUrl":"u","secret":"s","eventSettings":{"qualifiedFound":true}}})",
       "invalid args `input` for command `save_feishu_notification_config`: eventSettings: "
       "missing field `taskCompleted`"},
      {R"({"input":{"webhookUrl":"","secret":""}})", "Hook 链接不能为空"},
      {R"({"input":{"webhookUrl":"u","secret":" "}})", "密钥不能为空"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(f.invoke(save_feishu_notification_config, "save_feishu_notification_config", c.args),
              std::string("error: ") + c.error);
    // Checked after each refusal, so a partial write is caught at the case that caused it.
    EXPECT_EQ(f.install.stored(), saved) << c.args;
  }

  // Stored settings are read strictly too: an empty eventSettings is an error, not a request for
  // defaults. Column 49 is the closing brace of that inner object, where the missing field becomes
  // certain.
  f.install.store(R"({"webhookUrl":"u","secret":"s","eventSettings":{}})");
  EXPECT_EQ(f.invoke(get_feishu_notification_config, "get_feishu_notification_config", "{}"),
            "error: eventSettings: missing field `qualifiedFound` at line 1 column 49");
}

TEST(FeishuCommands, TestMessageUsesTheStoredSettingsWhateverTheSwitches) {
  FeishuApp f;
  const testing::FixedClock clock(testing::unix_time(1'740'816'930));
  // The options hold only a pointer to the clock, so the clock has to live as long as they are
  // used.
  const notifications::FeishuSendOptions options{.clock = &clock};
  const auto send = [&] {
    return FeishuApp::text_of(run_send_feishu_test_notification(f.install.paths, options));
  };

  EXPECT_EQ(send(), "error: 请先配置 Hook 链接");
  f.install.store(R"({"webhookUrl":" ","secret":"s"})");
  EXPECT_EQ(send(), "error: 请先配置 Hook 链接");
  // The link now points at the working webhook, so only the check of the blank secret can keep the
  // message count at zero.
  f.install.store(R"({"webhookUrl":")" + f.feishu.url() + R"(","secret":" "})");
  EXPECT_EQ(send(), "error: 请先配置密钥");
  EXPECT_EQ(f.feishu.message_count(), 0u);

  // All five event switches are off, yet the test message must still go out.
  f.install.save(f.feishu.url(), kOtherFeishuSecret, {false, false, false, false, false});
  const auto stored = f.install.stored();
  EXPECT_EQ(send(), "null");
  // Queues a single rejection for the next message. It comes back as an error with the webhook's
  // own text.
  f.feishu.enqueue(FakeFeishuWebhook::code(19021, "sign match fail"));
  EXPECT_EQ(send(), "error: feishu webhook rejected message: sign match fail");
  // Neither a delivered nor a rejected message may change the stored settings.
  EXPECT_EQ(f.install.stored(), stored);

  const auto messages = f.feishu.messages();
  // The rejected message counts too, because it did reach the webhook.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].sign_valid);
  const auto& card = messages[0].body.at("card");
  EXPECT_EQ(card.at("header").at("title").at("content"), "VelmoraAlpha辅助工具");
  EXPECT_EQ(card.at("header").at("subtitle").at("content"), "飞书通知测试");
  EXPECT_EQ(card.at("elements").size(), 3u);
  // The fixed clock's 1740816930 seconds appear here as UTC time, 2025-03-01T08:15:30Z.
  EXPECT_EQ(card.at("elements")[0].at("fields")[1].at("text").at("content"),
            "**时间**\n2025-03-01T08:15:30Z");

  // The entry sends with the real clock.
  EXPECT_EQ(f.invoke(send_feishu_test_notification, "send_feishu_test_notification", "{}"), "null");
  // Two messages from before plus this one. Its time varies with the real clock, so only the count
  // is checked.
  EXPECT_EQ(f.feishu.message_count(), 3u);
}

}  // namespace
}  // namespace signalyard::commands
