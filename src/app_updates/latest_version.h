// The latest-version query: asks the update service for its newest release and compares it
// with the running version. The result is what the page shows and later hands back, unchanged,
// to the installer.
//
//   auto update = query_latest_version(state.app_api_base_url, service_settings, "1.0.9");
//   if (!update) ... update.error() is the text for the page ...;
//   if (!*update) ... no newer release ...;
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "app_api/envelope.h"
#include "app_updates/settings.h"
#include "common/json/record.h"

namespace signalyard::app_updates {

namespace json = common::json;

// The one platform entry of the answer this build installs from.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
inline constexpr std::string_view kLatestVersionPath = "/versionConfig/queryLatestVersion";
inline constexpr std::string_view kQueryFailedText = "查询最新版本失败";
inline constexpr std::string_view kNoNotesText = "无更新说明";

struct LatestVersionPlatform {
  std::string url;
  // The package's minisign signature (Base64 of the signature file's text).
  std::optional<std::string> signature;
};
inline auto json_record(json::Tag<LatestVersionPlatform>) {
  using R = LatestVersionPlatform;
  return json::record<R>("LatestVersionPlatform", json::field("url", &R::url),
                         json::field("signature", &R::signature));
}

// The `data` of the service's answer. Integers only in `versionId` and `isForceUpdate`; every
// platform entry must read, whatever its key.
struct LatestVersionConfig {
  std::string version;
  std::optional<std::int64_t> version_id;
  std::optional<std::int64_t> is_force_update;  // 2 marks a forced update
  std::optional<std::string> description;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, LatestVersionPlatform>> platforms;
};
inline auto json_record(json::Tag<LatestVersionConfig>) {
  using R = LatestVersionConfig;
  return json::record<R>(
      "LatestVersionConfig", json::field("version", &R::version),
      json::field("versionId", &R::version_id), json::field("isForceUpdate", &R::is_force_update),
      json::field("description", &R::description), json::field("pubDate", &R::pub_date),
      json::field("platforms", &R::platforms));
}

// What the page receives (every member written, null where absent) and passes back to the
// installer (read by the same table: the optional members may be absent there).
struct AppUpdateMetadata {
  std::string current_version;
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;
  bool is_force_update = false;
  std::optional<std::string> download_url;
  std::optional<std::string> signature;
};
inline auto json_record(json::Tag<AppUpdateMetadata>) {
  using R = AppUpdateMetadata;
  return json::record<R>(
      "AppUpdateMetadata", json::field("currentVersion", &R::current_version),
      json::field("version", &R::version), json::field("notes", &R::notes),
      json::field("pubDate", &R::pub_date), json::field("isForceUpdate", &R::is_force_update),
      json::field("downloadUrl", &R::download_url), json::field("signature", &R::signature));
}

struct VersionTriple {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

// Lenient: the dot-separated parts that are decimal u32 numbers (an optional "+" allowed)
// count in order; every other part is skipped; missing numbers are 0. "v1.1.0" is (1, 0, 0).
VersionTriple parse_version_triple(std::string_view text);

// Trimmed; an RFC 3339 date-time is written again in its canonical form ("T", the fraction
// only when not zero and without trailing zeros, "Z" for a zero offset); other text stays as
// trimmed; absent or blank gives none.
std::optional<std::string> normalize_pub_date(const std::optional<std::string>& text);

// normalize_pub_date, but only for an RFC 3339 date-time; none for any other text.
std::optional<std::string> rfc3339_pub_date(const std::optional<std::string>& text);

// The record for a newer release, or none when `config.version` is not above `running`.
std::optional<AppUpdateMetadata> metadata_for(const LatestVersionConfig& config,
                                              std::string_view running_version);

// One query. Errors are the page's texts: "查询最新版本失败" for every failure of the
// settings, the envelope, the transport or the answer (the cause goes to the log), the
// service's `msg` for a code other than 200, and "failed to build app api client".
tl::expected<std::optional<AppUpdateMetadata>, std::string> query_latest_version(
    const std::string& base_url, const UpdateServiceSettings& settings,
    std::string_view running_version, std::stop_token stop = {});

}  // namespace signalyard::app_updates
