/*
 * Turns notification events into Feishu card JSON. build_feishu_card picks the card_of overload
 * for the event's type; each overload supplies colour, texts and fields, and the small element
 * builders assemble them into the skeleton made by feishu_card. The kind name and the on/off
 * switch are instead looked up by the variant index, so their tables must keep the order of the
 * variant's types.
 */
#include "notifications/feishu_card.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "common/time.h"

namespace signalyard::notifications {
namespace {

using nlohmann::json;

// In nlohmann::json, a braced list whose entries are all pairs starting with a string becomes an
// object, so this yields an object with two keys, not an array. The builders below rely on the
// same rule.
json plain_text(std::string_view text) {
  return {{"tag", "plain_text"}, {"content", std::string(text)}};
}

// Card fields take text, so counts are converted first. The temporary string lives until the field
// has been formatted into its own copy.
std::string count_text(std::uint64_t n) { return std::to_string(n); }

// Only a missing value shows as "--"; a present but empty text is passed through as it is.
std::string elapsed_text(const std::optional<std::string>& elapsed) {
  return elapsed.value_or("--");
}

// Every kind but TaskFailedNotification ends its card with a divider and a note.
json card_with_note(std::string_view color_template, std::string_view title,
                    std::string_view subtitle, std::vector<json> fields, std::string_view note) {
  return feishu_card(
      color_template, title, subtitle,
      {feishu_card_fields_block(std::move(fields)), feishu_card_divider(), feishu_card_note(note)});
}

// The title joins the stage label and a fixed ending: "step1" gives "一阶段跑出达标结果". Progress is shown
// as done/total, so 30 of 120 reads "30/120".
json card_of(const QualifiedFoundNotification& e) {
  return card_with_note(
      "orange", feishu_stage_label(e.stage) + "跑出达标结果", "运行中提醒",
      {feishu_card_field("任务编号", e.run_id), feishu_card_field("数据集", e.dataset_id),
       feishu_card_field("中性化", e.neutralization),
       feishu_card_field("当前达标数", count_text(e.qualified_so_far)),
       feishu_card_field("当前进度", fmt::format("{}/{}", e.progress_done, e.progress_total))},
      "任务还在继续运行，你可以稍后回VelmoraAlpha工具看更完整的结果。");
}

json card_of(const TaskCompletedNotification& e) {
  return card_with_note(
      "green", feishu_stage_label(e.stage) + "任务完成", "任务结果通知",
      {feishu_card_field("任务编号", e.run_id), feishu_card_field("数据集", e.dataset_id),
       feishu_card_field("中性化", e.neutralization),
       feishu_card_field("用时", elapsed_text(e.elapsed)),
       feishu_card_field("总回测数", count_text(e.scheduled_count)),
       feishu_card_field("已完成", count_text(e.completed_count)),
       feishu_card_field("失败数", count_text(e.invalid_count)),
       feishu_card_field("达标数", count_text(e.qualified_count))},
      "你可以回到VelmoraAlpha工具查看更详细的任务结果。");
}

json card_of(const TaskFailedNotification& e) {
  return feishu_card("red", feishu_stage_label(e.stage) + "任务异常", "任务异常提醒",
                     {feishu_card_fields_block({feishu_card_field("任务编号", e.run_id),
                                                feishu_card_field("数据集", e.dataset_id),
                                                feishu_card_field("中性化", e.neutralization),
                                                feishu_card_field("异常原因", e.reason)})});
}

// Without a scope label the subtitle falls back to a general one. The fallback applies only when
// the label is absent, not when it is empty.
json card_of(const AlphaSyncCompletedNotification& e) {
  return card_with_note("blue", "线上 Alpha 同步完成", e.scope_label.value_or("同步结果通知"),
                        {feishu_card_field("已扫描", count_text(e.scanned_count)),
                         feishu_card_field("已同步", count_text(e.synced_count)),
                         feishu_card_field("已跳过", count_text(e.skipped_count)),
                         feishu_card_field("失败数", count_text(e.sync_failed_count)),
                         feishu_card_field("用时", elapsed_text(e.elapsed))},
                        "VelmoraAlpha工具本地 Alpha 数据已经更新完成。");
}

json card_of(const QualifiedCheckCompletedNotification& e) {
  return card_with_note("turquoise", "达标检查完成", e.scope_label.value_or("检查结果通知"),
                        {feishu_card_field("检查数量", count_text(e.checked_count)),
                         feishu_card_field("成功数", count_text(e.check_success_count)),
                         feishu_card_field("失败数", count_text(e.check_failed_count)),
                         feishu_card_field("可提交", count_text(e.submittable_count)),
                         feishu_card_field("被拦截", count_text(e.blocked_count)),
                         feishu_card_field("用时", elapsed_text(e.elapsed))},
                        "你可以在VelmoraAlpha工具继续筛选并处理可提交 Alpha。");
}

}  // namespace

std::string_view feishu_event_kind(const FeishuNotificationEvent& event) {
  // Same order as the types in FeishuNotificationEvent: a TaskFailedNotification has index 2 and
  // so gets "taskFailed".
  static constexpr std::string_view kinds[] = {"qualifiedFound", "taskCompleted", "taskFailed",
                                               "alphaSyncCompleted", "qualifiedCheckCompleted"};
  // Guards the number of entries only; swapping two names or two variant types would still compile
  // and mislabel events.
  static_assert(std::size(kinds) == std::variant_size_v<FeishuNotificationEvent>);
  return kinds[event.index()];
}

bool feishu_event_enabled(const FeishuNotificationEventSettings& settings,
                          const FeishuNotificationEvent& event) {
  // Listed in variant order, not looked up by name. A new event type needs its switch at the same
  // position here as in the variant, or it would follow another kind's setting.
  const bool switches[] = {settings.qualified_found, settings.task_completed, settings.task_failed,
                           settings.alpha_sync_completed, settings.qualified_check_completed};
  static_assert(std::size(switches) == std::variant_size_v<FeishuNotificationEvent>);
  return switches[event.index()];
}

std::string feishu_stage_label(std::string_view stage) {
  // The match is exact and case-sensitive, so "Step1" or an empty stage gets the general label.
  if (stage == "step1") return "一阶段";
  if (stage == "step2") return "二阶段";
  if (stage == "step3") return "三阶段";
  return "任务";
}

json feishu_card_field(std::string_view label, std::string_view value) {
  return {{"is_short", true},
          {"text", {{"tag", "lark_md"}, {"content", fmt::format("**{}**\n{}", label, value)}}}};
}

json feishu_card_fields_block(std::vector<json> fields) {
  // The parentheses matter: they convert the vector into a JSON array, with its elements in the
  // given order.
  return {{"tag", "div"}, {"fields", json(std::move(fields))}};
}

json feishu_card_divider() { return {{"tag", "hr"}}; }

json feishu_card_note(std::string_view text) {
  // json::array makes the one-element list explicit; bare braces around a single json value can be
  // read as a copy of that value, depending on the compiler.
  return {{"tag", "note"}, {"elements", json::array({plain_text(text)})}};
}

json feishu_card(std::string_view color_template, std::string_view title, std::string_view subtitle,
                 std::vector<json> elements) {
  return {{"config", {{"wide_screen_mode", true}}},
          {"header",
           {{"template", std::string(color_template)},
            {"title", plain_text(title)},
            {"subtitle", plain_text(subtitle)}}},
          {"elements", json(std::move(elements))}};
}

json build_feishu_card(const FeishuNotificationEvent& event) {
  // The generic lambda is instantiated for each type in the variant, so adding a type without a
  // card_of overload fails to compile.
  return std::visit([](const auto& e) { return card_of(e); }, event);
}

json build_feishu_test_card(std::string_view time_text) {
  // Built from the same helpers as the event cards, but tied to no event kind, so no switch
  // applies to it.
  return card_with_note(
      "blue", "VelmoraAlpha辅助工具", "飞书通知测试",
      {feishu_card_field("状态", "已连通"), feishu_card_field("时间", time_text)},
      "这是一条来自VelmoraAlpha工具的测试通知，用于确认当前飞书机器人通知已经配置成功。");
}

std::string feishu_time_text(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  // floor rounds towards the past, so an instant before 1970 also lands on its own day: 1969-12-31
  // 23:00 gives 1969-12-31, where truncation would give 1970-01-01.
  const year_month_day day{floor<days>(instant)};
  // RFC 3339 years have four digits, so the check comes before formatting: the last instant of
  // 9999 is still written out, the next one becomes "--".
  if (day.year() > year(9999)) return "--";
  return common::format_rfc3339_utc(instant);
}

}  // namespace signalyard::notifications
