/*
 * Turns the optional date bounds of a sync request into the short label shown for its scope.
 * Bounds that both parse as calendar days are labelled by the days they cover; other pairs are
 * shown as given.
 */
#include "app_service/sync/alpha_sync_status.h"

#include <fmt/format.h>

#include <chrono>

#include "common/json/writer.h"

namespace signalyard::app_service::alphas {
namespace {

// A whole "%Y-%m-%d" text (four-digit year) as a calendar day.
std::optional<std::chrono::sys_days> parse_calendar_date(const std::string& text) {
  // Fixing the length and both dashes first keeps every index below in range and rejects trailing
  // text such as a time.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lengths[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = 0; i < lengths[p]; ++i) {
      const char c = text[starts[p] + i];
      if (c < '0' || c > '9') return std::nullopt;
      parts[p] = parts[p] * 10 + (c - '0');
    }
  }
  const std::chrono::year_month_day day{std::chrono::year{parts[0]},
                                        std::chrono::month{static_cast<unsigned>(parts[1])},
                                        std::chrono::day{static_cast<unsigned>(parts[2])}};
  // Digits alone let 2024-02-30 through; ok() rejects it, since sys_days would otherwise roll it
  // into March.
  if (!day.ok()) return std::nullopt;
  return std::chrono::sys_days{day};
}

}  // namespace

std::string compute_sync_scope_label(const std::optional<std::string>& date_created_gte,
                                     const std::optional<std::string>& date_created_lte) {
  if (!date_created_gte || !date_created_lte) return "全部数据";
  const std::string& lower = *date_created_gte;
  const std::string& upper = *date_created_lte;
  if (lower == upper) return "今天数据";
  const auto from = parse_calendar_date(lower);
  const auto to = parse_calendar_date(upper);
  if (from && to) {
    // The difference leaves out one end day, so the label adds 1: 2024-05-01 to 2024-05-05 gives
    // 4, shown as 5 days. A reversed range is negative and falls through to the plain form.
    const auto days = (*to - *from).count();
    if (days == 2) return "近 3 天数据";
    if (days == 6) return "近 7 天数据";
    if (days == 29) return "近 30 天数据";
    if (days >= 1) return fmt::format("近 {} 天数据", days + 1);
  }
  return fmt::format("{} 至 {}", lower, upper);
}

}  // namespace signalyard::app_service::alphas
