// Installing the release the latest-version query announced: a one-release manifest served
// once on the loopback address, our updater pointed at it, the download's progress streamed
// as page messages, then verification and the package installer.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>

#include "app_updates/latest_version.h"
#include "app_updates/settings.h"

namespace signalyard::app_updates {

inline constexpr std::string_view kMissingDownloadUrlText = "更新包下载地址缺失";
inline constexpr std::string_view kMissingSignatureText = "更新包签名缺失";
inline constexpr std::string_view kNoNewerReleaseText = "官方更新器未识别到可安装的新版本";

struct AppUpdateError {
  enum class Kind { kMessage, kMissingDownloadUrl, kMissingSignature, kDownload };
  Kind kind = Kind::kMessage;
  // The complete message (kMessage) or the updater's error text (kDownload).
  std::string text;
};

// The page's text: the message itself, the two fixed texts, or "下载更新包失败：{text}".
std::string describe_update_error(const AppUpdateError& error);

// Receives {"event":"Started","data":{"contentLength":N|null}}, {"event":"Progress",
// "data":{"chunkLength":N}} and {"event":"Finished"}, in order, from the calling thread.
using UpdateEventSink = std::function<void(const nlohmann::ordered_json& message)>;

// Returns once the installer has finished. Nothing outlives the call: the manifest server is
// ended and the download folder removed before it returns.
tl::expected<void, AppUpdateError> install_app_update(const AppUpdateMetadata& metadata,
                                                      const UpdaterSettings& settings,
                                                      const UpdateEventSink& send,
                                                      std::stop_token stop = {});

}  // namespace signalyard::app_updates
