/*
 * Checks how the Feishu settings are saved to and loaded from a real bootstrap database in a
 * temporary folder. Saving trims the two texts, refuses empty ones and writes one compact JSON
 * row; loading parses that row or, when there is none, hands back defaults. Tests that need a row
 * the save would refuse write it directly with store(), and read the raw row back with stored().
 * Each test makes its own installation, so no row carries over.
 */
#include "notifications/feishu_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/reader.h"
#include "notifications/feishu_test_support.h"

namespace signalyard::notifications {
namespace {

using testing::BootstrapInstallation;
using testing::must;

// The switches in the order the serializer writes them, which is not alphabetical. The stored text
// is compared as a string, so this order matters.
constexpr const char* kAllOn =
    R"({"qualifiedFound":true,"taskCompleted":true,"taskFailed":true,"alphaSyncCompleted":true,)"
    R"("qualifiedCheckCompleted":true})";

// A missing row is a normal state for the load, not an error.
TEST(FeishuConfig, NothingSavedGivesEmptyTextsAndEverySwitchOn) {
  BootstrapInstallation install;
  const auto config = must(load_feishu_notification_config(install.paths));
  EXPECT_EQ(serialize_feishu_notification_config(config),
            std::string(R"({"webhookUrl":"","secret":"","eventSettings":)") + kAllOn + "}");
  // Loading must not write the defaults back, so there is still no row afterwards.
  EXPECT_EQ(install.stored(), std::nullopt);
}

TEST(FeishuConfig, SaveTrimsAndStoresTheCompactFormWithDefaultSwitches) {
  BootstrapInstallation install;
  // The argument as the page sends it, without eventSettings.
  auto input = must(common::json::read_value<FeishuNotificationConfigInput>(
      nlohmann::json::parse(R"({"webhookUrl":" https://h/hook/1 ","secret":" s ","extra":1})")));
  // Trimming happens in the save, not in the reader: the input still has its spaces here, and the
  // row below does not. The unknown key "extra" is dropped on the way.
  must(save_feishu_notification_config(install.paths, input));
  EXPECT_EQ(install.stored(),
            std::string(R"({"webhookUrl":"https://h/hook/1","secret":"s","eventSettings":)") +
                kAllOn + "}");

  // A second save replaces the one row.
  install.save("https://h/hook/2", "t\"2", {.task_failed = false});
  // The quote in the secret is stored escaped as \" and must come back as a single character from
  // the load below. Only the switch named in the call is off; the others keep their defaults.
  EXPECT_EQ(install.stored(),
            R"({"webhookUrl":"https://h/hook/2","secret":"t\"2","eventSettings":{)"
            R"("qualifiedFound":true,"taskCompleted":true,"taskFailed":false,)"
            R"("alphaSyncCompleted":true,"qualifiedCheckCompleted":true}})");
  const auto loaded = must(load_feishu_notification_config(install.paths));
  EXPECT_EQ(loaded.secret, "t\"2");
  EXPECT_FALSE(loaded.event_settings.task_failed);
  EXPECT_TRUE(loaded.event_settings.qualified_check_completed);
}

// A refused save must fail before it touches the database. An earlier good row is put in first,
// since an empty table could not show that a row survived.
TEST(FeishuConfig, RefusedSavesLeaveTheRowAsItWas) {
  struct Case {
    const char* url;
    const char* secret;
    const char* message;
  };
  // Trimming comes before the emptiness check, so blanks count as empty. In the first case both
  // texts are missing, and the message names the address.
  const Case cases[] = {
      {"", "", "Hook 链接不能为空"},            // the address is checked first
      {" \t\u3000", "s", "Hook 链接不能为空"},  // white space only, ideographic space included
      {"https://h/hook/1", "   ", "密钥不能为空"},
  };
  BootstrapInstallation install;
  install.save("https://h/hook/kept", "kept");
  const auto before = install.stored();
  for (const auto& c : cases) {
    auto saved = save_feishu_notification_config(install.paths, {c.url, c.secret, {}});
    ASSERT_FALSE(saved) << c.url;
    EXPECT_EQ(saved.error().message(), c.message);
    EXPECT_EQ(install.stored(), before);
  }
}

// The settings block may be absent as a whole, as in the last case, but once present it must hold
// all five switches. Key order does not matter.
TEST(FeishuConfig, StoredTextIsReadStrictlyButIgnoresExtraKeys) {
  BootstrapInstallation install;
  struct Case {
    const char* stored;
    const char* error;  // none: loads
  };
  // Positions count characters from 1. In the second case the text is 18 characters long and the
  // missing secret is noticed at its closing brace, hence column 18. In the third the number 5
  // itself stands at column 28. In "not json" the n promises null, and the o in column 2 breaks
  // it.
  const Case cases[] = {
      {R"({"webhookUrl":"u","secret":"s","eventSettings":{"qualifiedFound":true,)"
       R"("taskCompleted":true,"alphaSyncCompleted":true,"qualifiedCheckCompleted":true}})",
       "eventSettings: missing field `taskFailed` at line 1 column 148"},
      {R"({"webhookUrl":"u"})", "missing field `secret` at line 1 column 18"},
      {R"({"webhookUrl":"u","secret":5})",
       "secret: invalid type: integer `5`, expected a string at line 1 column 28"},
      {"not json", "expected ident at line 1 column 2"},
      {R"({"webhookUrl":"u","secret":"s","theme":"x","eventSettings":{"qualifiedFound":false,)"
       R"("taskCompleted":true,"taskFailed":true,"alphaSyncCompleted":true,)"
       R"("qualifiedCheckCompleted":true,"more":[1]}})",
       nullptr},
      {R"({"secret":"s","webhookUrl":"u"})", nullptr},
  };
  for (const auto& c : cases) {
    // Replaces the row of the case before, so one installation serves the whole table.
    install.store(c.stored);
    auto loaded = load_feishu_notification_config(install.paths);
    if (c.error == nullptr) {
      ASSERT_TRUE(loaded) << c.stored << ": " << loaded.error().full_text();
      EXPECT_EQ(loaded->webhook_url, "u");
      EXPECT_EQ(loaded->secret, "s");
    } else {
      ASSERT_FALSE(loaded) << c.stored;
      EXPECT_EQ(loaded.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace signalyard::notifications
