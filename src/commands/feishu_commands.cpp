#include "commands/feishu_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "app_state/app_state.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/unicode.h"
#include "notifications/feishu_card.h"

namespace signalyard::commands {
namespace {

namespace json = common::json;
namespace feishu = notifications;

tl::unexpected<std::string> error_text(const common::Error& error) {
  return tl::unexpected(error.message());
}

// The storage paths of the call's application, or the text that refuses the call.
tl::expected<std::shared_ptr<app_state::AppState>, std::string> state_of(CommandCall& call) {
  auto state = call.app().state<app_state::AppState>();
  if (!state) return tl::unexpected(std::string("application state is not available"));
  return state;
}

}  // namespace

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
  return nullptr;
}

Output run_send_feishu_test_notification(const storage::StoragePaths& paths,
                                         const feishu::FeishuSendOptions& options) {
  auto config = feishu::load_feishu_notification_config(paths);
  if (!config) return error_text(config.error());
  if (common::trim_white_space(config->webhook_url).empty()) {
    return tl::unexpected(std::string(kNoWebhookUrlMessage));
  }
  if (common::trim_white_space(config->secret).empty()) {
    return tl::unexpected(std::string(kNoSecretMessage));
  }
  const auto card =
      feishu::build_feishu_test_card(feishu::feishu_time_text(options.clock->now_utc()));
  if (auto sent = feishu::send_feishu_card(config->webhook_url, config->secret, card, options);
      !sent) {
    return error_text(sent.error());
  }
  return nullptr;
}

Output get_feishu_notification_config(CommandCall& call) {
  auto state = state_of(call);
  if (!state) return tl::unexpected(state.error());
  return run_get_feishu_notification_config((*state)->storage);
}

Output save_feishu_notification_config(CommandCall& call) {
  auto input =
      call.arg<feishu::FeishuNotificationConfigInput>("input", [](const nlohmann::json& value) {
        return json::read_value<feishu::FeishuNotificationConfigInput>(value);
      });
  if (!input) return tl::unexpected(input.error());
  auto state = state_of(call);
  if (!state) return tl::unexpected(state.error());
  return run_save_feishu_notification_config((*state)->storage, *input);
}

Output send_feishu_test_notification(CommandCall& call) {
  auto state = state_of(call);
  if (!state) return tl::unexpected(state.error());
  return run_send_feishu_test_notification((*state)->storage, {.stop = call.stop_token()});
}

}  // namespace signalyard::commands
