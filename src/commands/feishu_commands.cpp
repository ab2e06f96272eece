/*
 * Loads, saves and tries out the Feishu settings kept under the given storage paths. The entries
 * take those paths from the application state, and the run_ bodies ask for the config anew on each
 * call. A test card therefore uses the stored settings, not edits the page has yet to save.
 */
#include "commands/feishu_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/unicode.h"
#include "notifications/feishu_card.h"

namespace signalyard::commands {
namespace json = common::json;
namespace feishu = notifications;

Output run_get_feishu_notification_config(const storage::StoragePaths& paths) {
  auto config = feishu::load_feishu_notification_config(paths);
  if (!config) return error_text(config.error());
  return json::to_value(*config);
}

Output run_save_feishu_notification_config(const storage::StoragePaths& paths,
                                           const feishu::FeishuNotificationConfigInput& input) {
  if (auto saved = feishu::save_feishu_notification_config(paths, input); !saved) {
    return error_text(saved.error());
  }
  // Becomes a JSON null: success has no data to report.
  return nullptr;
}

Output run_send_feishu_test_notification(const storage::StoragePaths& paths,
                                         const feishu::FeishuSendOptions& options) {
  auto config = feishu::load_feishu_notification_config(paths);
  if (!config) return error_text(config.error());
  // Both checks come before anything is sent, and they trim first, so a value of blanks only
  // counts as not configured. The trimmed text serves the check alone; the send below gets the
  // stored strings.
  if (common::trim_white_space(config->webhook_url).empty()) {
    return tl::unexpected(std::string(kNoWebhookUrlMessage));
  }
  if (common::trim_white_space(config->secret).empty()) {
    return tl::unexpected(std::string(kNoSecretMessage));
  }
  // The time on the card comes from options.clock, which must not be null here.
  const auto card =
      feishu::build_feishu_test_card(feishu::feishu_time_text(options.clock->now_utc()));
  if (auto sent = feishu::send_feishu_card(config->webhook_url, config->secret, card, options);
      !sent) {
    return error_text(sent.error());
  }
  return nullptr;
}

Output get_feishu_notification_config(CommandCall& call) {
  return run_get_feishu_notification_config(call.state().storage);
}

Output save_feishu_notification_config(CommandCall& call) {
  auto input =
      call.arg<feishu::FeishuNotificationConfigInput>("input", [](const nlohmann::json& value) {
        return json::read_value<feishu::FeishuNotificationConfigInput>(value);
      });
  if (!input) return tl::unexpected(input.error());
  return run_save_feishu_notification_config(call.state().storage, *input);
}

Output send_feishu_test_notification(CommandCall& call) {
  // Only the stop token is set, the other options keep their defaults. The token is requested at
  // program exit.
  return run_send_feishu_test_notification(call.state().storage, {.stop = call.stop_token()});
}

// Loading and saving reply on the main thread; the command that contacts the webhook runs on a
// thread of its own.
std::vector<Command> feishu_commands() {
  return {{"get_feishu_notification_config", Mode::Sync, get_feishu_notification_config},
          {"save_feishu_notification_config", Mode::Sync, save_feishu_notification_config},
          {"send_feishu_test_notification", Mode::Task, send_feishu_test_notification}};
}

}  // namespace signalyard::commands
