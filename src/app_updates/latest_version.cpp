/*
 * Asks the update service for its newest release and turns the answer into a record for the page,
 * or into nothing when the release is not newer. query_latest_version checks the settings, fills
 * the envelope, makes the call and passes the answer's data to metadata_for, which compares the
 * versions as number triples and tidies the texts. The cause of a failure goes to the log, while
 * the caller gets a text fit for display.
 */
#include "app_updates/latest_version.h"

#include <charconv>
#include <limits>
#include <vector>

#include "common/log.h"
#include "common/time.h"
#include "common/unicode.h"

namespace signalyard::app_updates {
namespace {

const std::shared_ptr<spdlog::logger>& update_log() {
  // A function-local static, so the logger is fetched at the first use and not during static
  // initialisation, and it is fetched once even with several threads.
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
    // Checked after each digit, so the 64-bit value stays below 42949672960 and cannot wrap:
    // 4294967295 passes, 4294967296 gives none.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// An RFC 3339 date-time written again at its own offset; none for any other text. The blank
// form "YYYY-MM-DD hh:mm:ss+08:00" is not RFC 3339 and is passed on as written; a leap second
// cannot be written again.
std::optional<std::string> rewritten_rfc3339(std::string_view text) {
  const auto instant = common::parse_rfc3339(text);
  if (!instant || instant->blank_separator) return std::nullopt;
  return common::format_rfc3339(*instant);
}

// Makes absent and blank text the same case for the callers.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = common::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_decimal_i64(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars skips no white space and stops at the first foreign character, so "12 " fails on
  // the end check and "+5" on the error code; "-5" passes. A number beyond 64 bits also fails on
  // the error code.
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The settings a query needs; the name of the first missing one.
std::optional<std::string_view> missing_setting(const std::string& base_url,
                                                const UpdateServiceSettings& settings) {
  if (base_url.empty()) return "base URL";
  if (settings.rsa_public_key.empty()) return "RSA public key";
  if (settings.system_id.empty()) return "system id";
  if (settings.token.empty()) return "token";
  // Stricter than the other checks: an operator id that is set but is not a decimal number is
  // reported as missing too.
  if (!is_decimal_i64(settings.operator_id)) return "operator id";
  return std::nullopt;
}

}  // namespace

VersionTriple parse_version_triple(std::string_view text) {
  std::vector<std::uint32_t> numbers;
  std::string_view rest = common::trim_white_space(text);
  while (numbers.size() < 3) {
    const std::size_t dot = rest.find('.');
    // Without a further dot `dot` is npos, and substr then takes the whole rest as the last part.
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
  if (auto rewritten = rewritten_rfc3339(*trimmed)) return rewritten;
  return trimmed;
}

std::optional<std::string> rfc3339_pub_date(const std::optional<std::string>& text) {
  auto trimmed = trimmed_or_none(text);
  if (!trimmed) return std::nullopt;
  return rewritten_rfc3339(*trimmed);
}

std::optional<AppUpdateMetadata> metadata_for(const LatestVersionConfig& config,
                                              std::string_view running_version) {
  // Compares major, then minor, then patch: 1.1.0 is above 1.0.9. Equal triples count as not newer
  // even when the texts differ, as with "1.0" and "1.0.0".
  if (parse_version_triple(config.version) <= parse_version_triple(running_version)) {
    return std::nullopt;
  }
  AppUpdateMetadata out;
  out.current_version = std::string(running_version);
  out.version = config.version;
  out.notes = trimmed_or_none(config.description).value_or(std::string(kNoNotesText));
  out.pub_date = normalize_pub_date(config.pub_date);
  // An absent value compares unequal to 2, so it means not forced.
  out.is_force_update = config.is_force_update == 2;
  // Without an entry for this platform the record is still returned, with no download URL and no
  // signature; the page can show the release, and whoever installs it has to check both members.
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
  // Checked before anything is built or sent. The log names the setting, the page gets only the
  // general text.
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
  // The call itself worked but the service refused; its own message is preferred over the general
  // text.
  if (answer->code != 200) {
    update_log()->warn("latest-version query answered code {}", answer->code);
    return tl::unexpected(answer->msg.value_or(std::string(kQueryFailedText)));
  }
  // Code 200 without data is a success that means no newer release: the nullopt becomes the
  // expected's value, not its error.
  if (!answer->data) return std::nullopt;
  return metadata_for(*answer->data, running_version);
}

}  // namespace signalyard::app_updates
