// Feishu notification events and the interactive cards that announce them.
//
//   FeishuNotificationEvent event = TaskFailedNotification{.stage = "step1", .run_id = id, ...};
//   if (has_delivery_target(config) && feishu_event_enabled(config.event_settings, event)) {
//     nlohmann::json card = build_feishu_card(event);
//     send_feishu_card(config.webhook_url, config.secret, card, {});   // feishu_webhook.h
//   }
//
// Cards are plain nlohmann::json, so every object inside keeps its keys in ascending order, as
// the webhook body is written.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "notifications/feishu_config.h"
#include "notifications/notification_sink.h"

namespace signalyard::notifications {

// The variant index is the position of the kind's switch in FeishuNotificationEventSettings.
using FeishuNotificationEvent =
    std::variant<QualifiedFoundNotification, TaskCompletedNotification, TaskFailedNotification,
                 AlphaSyncCompletedNotification, QualifiedCheckCompletedNotification>;

// The kind's switch name ("qualifiedFound", ...), for log lines.
std::string_view feishu_event_kind(const FeishuNotificationEvent& event);
// Whether the kind of `event` is switched on.
bool feishu_event_enabled(const FeishuNotificationEventSettings& settings,
                          const FeishuNotificationEvent& event);

// "一阶段", "二阶段", "三阶段" for step1..3; "任务" for anything else.
std::string feishu_stage_label(std::string_view stage);

// Card elements.
// {"is_short":true,"text":{"content":"**label**\nvalue","tag":"lark_md"}}; label and value go
// in unescaped.
nlohmann::json feishu_card_field(std::string_view label, std::string_view value);
nlohmann::json feishu_card_fields_block(std::vector<nlohmann::json> fields);
nlohmann::json feishu_card_divider();
nlohmann::json feishu_card_note(std::string_view text);

// The card skeleton: config (wide screen), header (template, title, subtitle) and elements.
nlohmann::json feishu_card(std::string_view color_template, std::string_view title,
                           std::string_view subtitle, std::vector<nlohmann::json> elements);

nlohmann::json build_feishu_card(const FeishuNotificationEvent& event);

// The settings check's card; `time_text` is the "时间" value (feishu_time_text).
nlohmann::json build_feishu_test_card(std::string_view time_text);

// The instant in UTC in RFC 3339 form ("2025-03-01T08:15:30.1234567Z", no fraction on a whole
// second), or "--" when its year is beyond 9999.
std::string feishu_time_text(std::chrono::system_clock::time_point instant);

}  // namespace signalyard::notifications
