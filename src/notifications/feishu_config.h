// The Feishu settings of the installation: webhook address, signing secret and one switch per
// notification kind, kept as one JSON text in the bootstrap database (`bootstrap_meta`), so
// they belong to the installation, not to a BRAIN account.
//
//   auto config = load_feishu_notification_config(state.storage);   // defaults when unsaved
//   if (config && has_delivery_target(*config) && config->event_settings.task_failed) ...
//
// Nothing is cached: every reader loads the row anew, so a save applies from the next reader.
// The secret (and the address, which carries the bot's access token) never goes into a log
// line or an error text.
#pragma once

#include <string>

#include "common/error.h"
#include "common/json/record.h"
#include "storage/storage_paths.h"

namespace signalyard::notifications {

// The `bootstrap_meta` key of the stored settings.
inline constexpr const char* kFeishuConfigKey = "notifications.feishu.config";

// Which kinds are announced; the order is the kind index of FeishuNotificationEvent.
struct FeishuNotificationEventSettings {
  bool qualified_found = true;
  bool task_completed = true;
  bool task_failed = true;
  bool alpha_sync_completed = true;
  bool qualified_check_completed = true;
};

struct FeishuNotificationConfig {
  std::string webhook_url;
  std::string secret;
  // Absent in a stored text or an argument: every switch on. Present: all five required.
  FeishuNotificationEventSettings event_settings;
};

// The save command's argument: the same keys and rules.
using FeishuNotificationConfigInput = FeishuNotificationConfig;

inline auto json_record(common::json::Tag<FeishuNotificationEventSettings>) {
  namespace json = common::json;
  using R = FeishuNotificationEventSettings;
  return json::record<R>(
      "FeishuNotificationEventSettings", json::field("qualifiedFound", &R::qualified_found),
      json::field("taskCompleted", &R::task_completed), json::field("taskFailed", &R::task_failed),
      json::field("alphaSyncCompleted", &R::alpha_sync_completed),
      json::field("qualifiedCheckCompleted", &R::qualified_check_completed));
}

inline auto json_record(common::json::Tag<FeishuNotificationConfig>) {
  namespace json = common::json;
  using R = FeishuNotificationConfig;
  return json::record<R>("FeishuNotificationConfig", json::field("webhookUrl", &R::webhook_url),
                         json::field("secret", &R::secret),
                         json::field("eventSettings", &R::event_settings).or_default());
}

inline constexpr const char* kEmptyWebhookUrlMessage = "Hook 链接不能为空";
inline constexpr const char* kEmptySecretMessage = "密钥不能为空";

// The stored settings, or the defaults (empty texts, every switch on) when none are saved.
// Errors: the database's, or the strict reader's message with its line and column.
// The texts come back as stored (not trimmed).
common::Result<FeishuNotificationConfig> load_feishu_notification_config(
    const storage::StoragePaths& paths);

// The compact stored form: keys in the record's order, no white space.
std::string serialize_feishu_notification_config(const FeishuNotificationConfig& config);

// Trims the address and the secret, checks them (address first: kEmptyWebhookUrlMessage, then
// kEmptySecretMessage) and writes the record with one upsert. A failure leaves the stored row
// as it was.
common::Status save_feishu_notification_config(const storage::StoragePaths& paths,
                                               FeishuNotificationConfigInput input);

// Whether the address and the secret are both non-empty after trimming.
bool has_delivery_target(const FeishuNotificationConfig& config);

}  // namespace signalyard::notifications
