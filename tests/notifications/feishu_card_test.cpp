/*
 * Pins the exact JSON of the cards, along with the stage labels, the per-kind switches and the
 * time text. A case builds a card from a notification struct, dumps it to compact text and
 * compares that with a golden string assembled by two small helpers. The helpers write JSON by
 * hand instead of calling the writer, so a change in key names, nesting, field order or wording
 * shows up as a difference. The tests are pure calls that share no state and may run in any order.
 */
#include "notifications/feishu_card.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/writer.h"

namespace signalyard::notifications {
namespace {

// The whole card as compact text (keys sorted at every level).
std::string text_of(const nlohmann::json& card) { return common::json::dump(card); }

// Builds one entry of a fields block by hand, keys in sorted order. Both texts are pasted in
// without JSON escaping, so they must not hold quotes, backslashes or control characters, or the
// golden text would no longer match what the writer dumps.
std::string field(const std::string& label, const std::string& value) {
  // Inside the raw string, \n stays a backslash followed by an n, which is how JSON text spells a
  // line break. An ordinary literal would put a real newline here and the comparison would fail.
  return R"({"is_short":true,"text":{"content":"**)" + label + R"(**\n)" + value +
         R"(","tag":"lark_md"}})";
}

// Puts the golden card together from already joined fields; the caller supplies the commas between
// them. The parameter order is for reading only: the output follows the sorted keys, so subtitle
// comes before template and template before title.
std::string card(const std::string& color, const std::string& title, const std::string& subtitle,
                 const std::string& fields, const std::string& note) {
  std::string elements = R"([{"fields":[)" + fields + R"(],"tag":"div"})";
  // An empty note drops the rule and the note block together, leaving the fields block as the only
  // element. The failure card takes this path; with a note the array has three elements: div, hr,
  // note.
  if (!note.empty()) {
    elements += R"(,{"tag":"hr"},{"elements":[{"content":")" + note +
                R"(","tag":"plain_text"}],"tag":"note"})";
  }
  elements += "]";
  return R"({"config":{"wide_screen_mode":true},"elements":)" + elements +
         R"(,"header":{"subtitle":{"content":")" + subtitle +
         R"(","tag":"plain_text"},"template":")" + color + R"(","title":{"content":")" + title +
         R"(","tag":"plain_text"}}})";
}

// Compares whole cards, so the order of the fields is checked too: the elapsed time is the last
// field of the alpha sync card but the fourth of the completed task card.
TEST(FeishuCard, EveryKindAndTheTestCard) {
  struct Case {
    const char* name;
    nlohmann::json card;
    // Chinese text stands here as plain UTF-8, so the comparison also requires the writer to leave
    // it unescaped.
    std::string golden;
  };
  // The values are picked for their edges. The scheduled count 18446744073709551615 is the largest
  // unsigned 64-bit number, which a detour through a signed or floating type would change. A
  // missing elapsed time must show as "--", and progress joins done and total as 37/120. Stage
  // step9 has no label of its own, so the generic word lands in front of a title that already
  // starts with it, giving "任务任务完成".
  const Case cases[] = {
      {"qualified found: run id as the event holds it",
       build_feishu_card(QualifiedFoundNotification{.stage = "step2",
                                                    .run_id = "0123abcd",
                                                    .dataset_id = "analyst4",
                                                    .neutralization = "SUBINDUSTRY",
                                                    .progress_total = 120,
                                                    .progress_done = 37,
                                                    .qualified_so_far = 2}),
       card("orange", "二阶段跑出达标结果", "运行中提醒",
            field("任务编号", "0123abcd") + "," + field("数据集", "analyst4") + "," +
                field("中性化", "SUBINDUSTRY") + "," + field("当前达标数", "2") + "," +
                field("当前进度", "37/120"),
            "任务还在继续运行，你可以稍后回VelmoraAlpha工具看更完整的结果。")},
      {"task completed: unknown stage, no elapsed, whole run id",
       build_feishu_card(TaskCompletedNotification{.stage = "step9",
                                                   .run_id = "0123abcd-4567-89ef",
                                                   .dataset_id = "pv1",
                                                   .neutralization = "MARKET",
                                                   .elapsed = std::nullopt,
                                                   .scheduled_count = 18446744073709551615ull,
                                                   .completed_count = 10,
                                                   .invalid_count = 0,
                                                   .qualified_count = 3}),
       card("green", "任务任务完成", "任务结果通知",
            field("任务编号", "0123abcd-4567-89ef") + "," + field("数据集", "pv1") + "," +
                field("中性化", "MARKET") + "," + field("用时", "--") + "," +
                field("总回测数", "18446744073709551615") + "," + field("已完成", "10") + "," +
                field("失败数", "0") + "," + field("达标数", "3"),
            "你可以回到VelmoraAlpha工具查看更详细的任务结果。")},
      {"task failed: the fields block alone, markdown left as it is",
       build_feishu_card(TaskFailedNotification{
           .stage = "step1",
           .run_id = "r-1",
           .dataset_id = "d_*x*",
           .neutralization = "NONE",
           .reason = "应用已重启或上次运行异常中断，任务已停止，可在VelmoraAlpha工具点击继续运行"}),
       card("red", "一阶段任务异常", "任务异常提醒",
            field("任务编号", "r-1") + "," + field("数据集", "d_*x*") + "," +
                field("中性化", "NONE") + "," +
                field("异常原因",
                      "应用已重启或上次运行异常中断，任务已停止，可在VelmoraAlpha工具点击继续运行"),
            "")},
      {"alpha sync: scope label as subtitle",
       build_feishu_card(AlphaSyncCompletedNotification{.scope_label = "USA / 近 7 天",
                                                        .elapsed = "1分2秒",
                                                        .scanned_count = 50,
                                                        .synced_count = 48,
                                                        .skipped_count = 1,
                                                        .sync_failed_count = 1}),
       card("blue", "线上 Alpha 同步完成", "USA / 近 7 天",
            field("已扫描", "50") + "," + field("已同步", "48") + "," + field("已跳过", "1") + "," +
                field("失败数", "1") + "," + field("用时", "1分2秒"),
            "VelmoraAlpha工具本地 Alpha 数据已经更新完成。")},
      {"alpha sync: subtitle fallback", build_feishu_card(AlphaSyncCompletedNotification{}),
       card("blue", "线上 Alpha 同步完成", "同步结果通知",
            field("已扫描", "0") + "," + field("已同步", "0") + "," + field("已跳过", "0") + "," +
                field("失败数", "0") + "," + field("用时", "--"),
            "VelmoraAlpha工具本地 Alpha 数据已经更新完成。")},
      {"qualified check: subtitle fallback",
       build_feishu_card(QualifiedCheckCompletedNotification{.elapsed = "5秒",
                                                             .checked_count = 9,
                                                             .check_success_count = 8,
                                                             .check_failed_count = 1,
                                                             .submittable_count = 4,
                                                             .blocked_count = 4}),
       card("turquoise", "达标检查完成", "检查结果通知",
            field("检查数量", "9") + "," + field("成功数", "8") + "," + field("失败数", "1") + "," +
                field("可提交", "4") + "," + field("被拦截", "4") + "," + field("用时", "5秒"),
            "你可以在VelmoraAlpha工具继续筛选并处理可提交 Alpha。")},
      {"test card", build_feishu_test_card("2025-03-01T08:15:30Z"),
       card("blue", "VelmoraAlpha辅助工具", "飞书通知测试",
            field("状态", "已连通") + "," + field("时间", "2025-03-01T08:15:30Z"),
            "这是一条来自VelmoraAlpha工具的测试通知，用于确认当前飞书机器人通知已经配置成功。")},
  };
  // The checks do not stop at the first mismatch, so one run reports each card that differs, by
  // its case name.
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.card), c.golden) << c.name;
  }
}

// Covers the label lookup and the mapping from an event to its switch. The two are independent of
// each other.
TEST(FeishuCard, StageLabelsAndKindSwitches) {
  EXPECT_EQ(feishu_stage_label("step1"), "一阶段");
  EXPECT_EQ(feishu_stage_label("step2"), "二阶段");
  EXPECT_EQ(feishu_stage_label("step3"), "三阶段");
  // The match is exact: a capital letter or an empty stage falls back to the generic label instead
  // of failing.
  EXPECT_EQ(feishu_stage_label("Step1"), "任务");
  EXPECT_EQ(feishu_stage_label(""), "任务");

  // Each kind answers to its own switch only.
  const FeishuNotificationEvent events[] = {
      QualifiedFoundNotification{}, TaskCompletedNotification{}, TaskFailedNotification{},
      AlphaSyncCompletedNotification{}, QualifiedCheckCompletedNotification{}};
  // Turns off one switch per round and asks about all five events, 25 combinations in total. With
  // off at 2 only the failed task event may be refused; a mapping that mixed up two switches would
  // fail in two places.
  for (std::size_t off = 0; off < std::size(events); ++off) {
    // Made afresh in each round, so the switch cleared before is on again. This relies on the
    // defaults being true.
    FeishuNotificationEventSettings settings;
    // Must list the switches in the same order as the events above, because one index is used for
    // both arrays.
    bool* switches[] = {&settings.qualified_found, &settings.task_completed, &settings.task_failed,
                        &settings.alpha_sync_completed, &settings.qualified_check_completed};
    *switches[off] = false;
    for (std::size_t i = 0; i < std::size(events); ++i) {
      EXPECT_EQ(feishu_event_enabled(settings, events[i]), i != off)
          << feishu_event_kind(events[i]) << " with switch " << off << " off";
    }
  }
}

// Checks that the fraction appears only when there is one to show.
TEST(FeishuCard, TimeTextDropsAZeroFraction) {
  using namespace std::chrono;
  // 1740816930 is midnight UTC of 2025-03-01, 1740787200, plus 29730 seconds, which is 8 hours, 15
  // minutes and 30 seconds.
  const auto t = system_clock::time_point(seconds(1'740'816'930));
  EXPECT_EQ(feishu_time_text(t), "2025-03-01T08:15:30Z");
  // 123456700 nanoseconds come out as seven digits, .1234567, without the two closing zeros.
  EXPECT_EQ(feishu_time_text(t + nanoseconds(123'456'700)), "2025-03-01T08:15:30.1234567Z");
}

}  // namespace
}  // namespace signalyard::notifications
