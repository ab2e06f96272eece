// The Feishu settings commands of the settings dialog: read the stored settings
// (get_feishu_notification_config, sync), save them (save_feishu_notification_config, sync)
// and send a test card to the stored webhook (send_feishu_test_notification, task).
#pragma once

#include <vector>

#include "commands/command.h"
#include "notifications/feishu_config.h"
#include "notifications/feishu_webhook.h"
#include "storage/storage_paths.h"

namespace signalyard::commands {

inline constexpr const char* kNoWebhookUrlMessage = "请先配置 Hook 链接";
inline constexpr const char* kNoSecretMessage = "请先配置密钥";

// The command bodies over explicit state (the dispatcher entries below look the state up).
// The stored record in its stored form, secret included (the dialog edits it).
Output run_get_feishu_notification_config(const storage::StoragePaths& paths);
// Null, or the save's error text.
Output run_save_feishu_notification_config(
    const storage::StoragePaths& paths, const notifications::FeishuNotificationConfigInput& input);
// Sends the test card whatever the switches say; null, or the outermost message of the
// failure. Changes nothing stored.
Output run_send_feishu_test_notification(const storage::StoragePaths& paths,
                                         const notifications::FeishuSendOptions& options);

// Dispatcher entries. save_feishu_notification_config takes `input`
// {webhookUrl, secret, eventSettings?}; a malformed one is refused before anything is written.
Output get_feishu_notification_config(CommandCall& call);
Output save_feishu_notification_config(CommandCall& call);
Output send_feishu_test_notification(CommandCall& call);

// This file's entries (the three commands above).
std::vector<Command> feishu_commands();

}  // namespace signalyard::commands
