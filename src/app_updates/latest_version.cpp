#include "app_updates/latest_version.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <vector>

#include "common/log.h"
#include "common/unicode.h"

namespace signalyard::app_updates {
namespace {

const std::shared_ptr<spdlog::logger>& update_log() {
  static const auto log = common::logger("signalyard_lib::app_updates::latest_version");
  return log;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A part of a version text as a u32: an optional single "+", then digits only.
std::optional<std::uint32_t> version_number(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : part) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

struct DateTime {
  int year, month, day, hour, minute, second;
  std::string fraction;  // digits as written, at most nanoseconds
  int offset_minutes;
};

bool read_fixed(std::string_view text, std::size_t& at, std::size_t digits, int& out) {
  if (at + digits > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[at + i];
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  at += digits;
  out = value;
  return true;
}

bool read_char(std::string_view text, std::size_t& at, std::string_view allowed) {
  if (at >= text.size() || allowed.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// RFC 3339 date-time: YYYY-MM-DD "T" hh:mm:ss[.frac] ("Z" | ±hh:mm), "t" and "z" allowed.
std::optional<DateTime> parse_rfc3339(std::string_view text) {
  DateTime dt{};
  std::size_t at = 0;
  if (!read_fixed(text, at, 4, dt.year) || !read_char(text, at, "-") ||
      !read_fixed(text, at, 2, dt.month) || !read_char(text, at, "-") ||
      !read_fixed(text, at, 2, dt.day) || !read_char(text, at, "Tt") ||
      !read_fixed(text, at, 2, dt.hour) || !read_char(text, at, ":") ||
      !read_fixed(text, at, 2, dt.minute) || !read_char(text, at, ":") ||
      !read_fixed(text, at, 2, dt.second)) {
    return std::nullopt;
  }
  if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month) ||
      dt.hour > 23 || dt.minute > 59 || dt.second > 59) {
    return std::nullopt;
  }
  if (read_char(text, at, ".")) {
    const std::size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == start) return std::nullopt;
    // Nanoseconds are kept; further digits are cut off.
    dt.fraction = std::string(text.substr(start, std::min<std::size_t>(at - start, 9)));
  }
  if (read_char(text, at, "Zz")) {
    dt.offset_minutes = 0;
  } else {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    int hours = 0;
    int minutes = 0;
    if (!read_fixed(text, at, 2, hours) || !read_char(text, at, ":") ||
        !read_fixed(text, at, 2, minutes) || hours > 23 || minutes > 59) {
      return std::nullopt;
    }
    dt.offset_minutes = sign * (hours * 60 + minutes);
  }
  if (at != text.size()) return std::nullopt;
  return dt;
}

std::string format_rfc3339(const DateTime& dt) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", dt.year, dt.month, dt.day,
                                dt.hour, dt.minute, dt.second);
  std::string fraction = dt.fraction;
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += "." + fraction;
  if (dt.offset_minutes == 0) {
    out += "Z";
  } else {
    const int magnitude = dt.offset_minutes < 0 ? -dt.offset_minutes : dt.offset_minutes;
    out += fmt::format("{}{:02}:{:02}", dt.offset_minutes < 0 ? '-' : '+', magnitude / 60,
                       magnitude % 60);
  }
  return out;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = common::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_decimal_i64(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The settings a query needs; the name of the first missing one.
std::optional<std::string_view> missing_setting(const std::string& base_url,
                                                const UpdateServiceSettings& settings) {
  if (base_url.empty()) return "base URL";
  if (settings.rsa_public_key.empty()) return "RSA public key";
  if (settings.system_id.empty()) return "system id";
  if (settings.token.empty()) return "token";
  if (!is_decimal_i64(settings.operator_id)) return "operator id";
  return std::nullopt;
}

}  // namespace

VersionTriple parse_version_triple(std::string_view text) {
  std::vector<std::uint32_t> numbers;
  std::string_view rest = common::trim_white_space(text);
  while (numbers.size() < 3) {
    const std::size_t dot = rest.find('.');
    if (auto n = version_number(rest.substr(0, dot))) numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  numbers.resize(3, 0);
  return {numbers[0], numbers[1], numbers[2]};
}

std::optional<std::string> normalize_pub_date(const std::optional<std::string>& text) {
  auto trimmed = trimmed_or_none(text);
  if (!trimmed) return std::nullopt;
  if (auto dt = parse_rfc3339(*trimmed)) return format_rfc3339(*dt);
  return trimmed;
}

std::optional<std::string> rfc3339_pub_date(const std::optional<std::string>& text) {
  auto trimmed = trimmed_or_none(text);
  if (!trimmed) return std::nullopt;
  if (auto dt = parse_rfc3339(*trimmed)) return format_rfc3339(*dt);
  return std::nullopt;
}

std::optional<AppUpdateMetadata> metadata_for(const LatestVersionConfig& config,
                                              std::string_view running_version) {
  if (parse_version_triple(config.version) <= parse_version_triple(running_version)) {
    return std::nullopt;
  }
  AppUpdateMetadata out;
  out.current_version = std::string(running_version);
  out.version = config.version;
  out.notes = trimmed_or_none(config.description).value_or(std::string(kNoNotesText));
  out.pub_date = normalize_pub_date(config.pub_date);
  out.is_force_update = config.is_force_update == 2;
  if (config.platforms) {
    if (auto it = config.platforms->find(std::string(kPlatformKey));
        it != config.platforms->end()) {
      out.download_url = it->second.url;
      out.signature = it->second.signature;
    }
  }
  return out;
}

tl::expected<std::optional<AppUpdateMetadata>, std::string> query_latest_version(
    const std::string& base_url, const UpdateServiceSettings& settings,
    std::string_view running_version, std::stop_token stop) {
  if (auto missing = missing_setting(base_url, settings)) {
    update_log()->error("latest-version query not sent: the update service's {} is not set",
                        *missing);
    return tl::unexpected(std::string(kQueryFailedText));
  }
  app_api::AppApiEnvelope envelope;
  envelope.token = settings.token;
  envelope.operator_id = settings.operator_id;
  envelope.system_id = settings.system_id;
  envelope.client_version = std::string(running_version);
  envelope.request.data = "";

  auto client = app_api::build_app_api_client();
  if (!client) {
    update_log()->error("latest-version query not sent: {}", client.error().full_text());
    return tl::unexpected(client.error().message());
  }
  auto answer = app_api::call_app_api<LatestVersionConfig>(
      *client, {base_url, settings.rsa_public_key, std::move(stop)}, kLatestVersionPath, envelope);
  if (!answer) {
    update_log()->error("latest-version query failed: {}", answer.error().full_text());
    return tl::unexpected(std::string(kQueryFailedText));
  }
  if (answer->code != 200) {
    update_log()->warn("latest-version query answered code {}", answer->code);
    return tl::unexpected(answer->msg.value_or(std::string(kQueryFailedText)));
  }
  if (!answer->data) return std::nullopt;
  return metadata_for(*answer->data, running_version);
}

}  // namespace signalyard::app_updates
