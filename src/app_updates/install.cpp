/*
 * Installs an update by handing already fetched metadata to the updater through a manifest served
 * on the loopback address. The listener, server, updater, version check and download follow one
 * another, and the first failure ends the call with an AppUpdateError. Progress reaches the caller
 * as JSON events through `send`, and describe_update_error turns an error into display text.
 */
#include "app_updates/install.h"

#include <fmt/format.h>

#include "app_updates/manifest.h"
#include "app_updates/updater.h"
#include "common/log.h"
#include "common/url.h"

namespace signalyard::app_updates {
namespace {

const std::shared_ptr<spdlog::logger>& install_log() {
  static const auto log = common::logger("signalyard_lib::app_updates::install");
  return log;
}

// Logs the cause and wraps it with the failed step's text, so each caller can return the result
// directly.
tl::unexpected<AppUpdateError> message(std::string_view step, const common::Error& cause) {
  install_log()->error("update installation failed: {}", cause.full_text());
  return tl::unexpected(AppUpdateError{AppUpdateError::Kind::kMessage,
                                       fmt::format("{}：{}", step, cause.full_text())});
}

}  // namespace

std::string describe_update_error(const AppUpdateError& error) {
  switch (error.kind) {
    case AppUpdateError::Kind::kMessage:
      return error.text;
    case AppUpdateError::Kind::kMissingDownloadUrl:
      return std::string(kMissingDownloadUrlText);
    case AppUpdateError::Kind::kMissingSignature:
      return std::string(kMissingSignatureText);
    case AppUpdateError::Kind::kDownload:
      return "下载更新包失败：" + error.text;
  }
  // The switch has no default; this return serves only a value outside the listed kinds.
  return error.text;
}

tl::expected<void, AppUpdateError> install_app_update(const AppUpdateMetadata& metadata,
                                                      const UpdaterSettings& settings,
                                                      const UpdateEventSink& send,
                                                      std::stop_token stop) {
  // Both optionals are checked before the manifest below dereferences them, and before any socket
  // is opened.
  if (!metadata.download_url) {
    return tl::unexpected(AppUpdateError{AppUpdateError::Kind::kMissingDownloadUrl, {}});
  }
  if (!metadata.signature) {
    return tl::unexpected(AppUpdateError{AppUpdateError::Kind::kMissingSignature, {}});
  }
  const LocalUpdateManifest manifest{metadata.version, metadata.notes,
                                     rfc3339_pub_date(metadata.pub_date), *metadata.download_url,
                                     *metadata.signature};

  auto listener = LoopbackListener::open();
  if (!listener) return message("启动本地更新服务失败", listener.error());
  auto port = listener->port();
  // The port is read now because the listener is moved into the server next, and the endpoint
  // needs the number.
  if (!port) return message("读取本地更新服务地址失败", port.error());
  // Ended (and its thread joined) when this call returns, whatever happened.
  auto server = ManifestServer::start(std::move(*listener), write_manifest(manifest));
  if (!server) return message("启动本地更新服务失败", server.error());

  const std::string endpoint = fmt::format("http://127.0.0.1:{}/updater.json", *port);
  // Only checks that the address parses; the builder gets the original string.
  if (auto parsed = common::normalize_url(endpoint); !parsed) {
    return message("解析本地更新地址失败", parsed.error());
  }

  UpdaterBuilder builder(settings);
  if (auto st = builder.endpoints({endpoint}); !st)
    return message("配置官方更新器失败", st.error());
  auto updater = builder.timeout(settings.manifest_timeout).build();
  if (!updater) return message("创建官方更新器失败", updater.error());

  auto release = updater->check(stop);
  if (!release) return message("检查官方更新清单失败", release.error());
  // Two levels of result: the outer one is a failed check, while an empty inner one is a
  // successful check that found nothing to install.
  if (!*release) {
    return tl::unexpected(
        AppUpdateError{AppUpdateError::Kind::kMessage, std::string(kNoNewerReleaseText)});
  }

  // The callbacks hold this flag and `send` by reference, so they are valid only during this call.
  bool started = false;
  DownloadCallbacks callbacks;
  callbacks.on_piece = [&](std::size_t piece, std::optional<std::uint64_t> total) {
    // Started is sent with the first piece, when the total can be known. Pieces of 4096 and 1000
    // bytes with a total of 5096 give Started (5096), Progress (4096), Progress (1000).
    if (!started) {
      started = true;
      nlohmann::ordered_json data;
      // An unknown total is sent as an explicit null, so the contentLength key is present either
      // way.
      data["contentLength"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json();
      send({{"event", "Started"}, {"data", data}});
    }
    send({{"event", "Progress"}, {"data", {{"chunkLength", piece}}}});
  };
  callbacks.on_finished = [&] { send({{"event", "Finished"}}); };

  if (auto st = updater->download_and_install(**release, callbacks, stop); !st) {
    install_log()->error("update installation failed: {}", st.error().full_text());
    // Uses kDownload rather than message(), so describe_update_error adds the prefix; the text
    // here is the bare cause. Failures of the install step take this path too.
    return tl::unexpected(AppUpdateError{AppUpdateError::Kind::kDownload, st.error().full_text()});
  }
  return {};
}

}  // namespace signalyard::app_updates
