// Our updater: it finds a release in a manifest behind an endpoint, downloads the package into
// a private file, checks its minisign signature and its own version, and hands it to the
// package installer.
//
//   UpdaterBuilder builder(settings);
//   if (auto st = builder.endpoints({"http://127.0.0.1:4711/updater.json"}); !st) ...;
//   auto updater = builder.timeout(std::chrono::seconds(60)).build();
//   auto release = updater->check(stop);                 // none: nothing newer
//   auto done = updater->download_and_install(**release, callbacks, stop);
//
// Transport rules: plain HTTP only for an endpoint on the loopback address (fetched without
// proxies, within the time-out); the package only over https with certificate checks, and
// redirects only to https, with no total time limit (the stall limit and the stop token end a
// dead download).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app_updates/minisign.h"
#include "app_updates/settings.h"
#include "common/error.h"

namespace signalyard::app_updates {

// The release a manifest announces.
struct UpdateRelease {
  std::string version;
  std::string url;
  std::string signature;
};

struct DownloadCallbacks {
  // Once per received piece: its length and the package's total length when announced.
  std::function<void(std::size_t piece, std::optional<std::uint64_t> total)> on_piece;
  // Once, when the package has been received completely.
  std::function<void()> on_finished;
};

class Updater;

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterSettings settings) : settings_(std::move(settings)) {}

  // Each must parse as a URL, be https, or plain http on the loopback address.
  common::Status endpoints(const std::vector<std::string>& urls);
  // The limit of each manifest request, from connecting until its body has been read.
  UpdaterBuilder& timeout(std::chrono::milliseconds limit);
  // Fails without endpoints or with a signing key that does not read.
  common::Result<Updater> build();

 private:
  UpdaterSettings settings_;
  std::vector<std::string> endpoints_;
};

class Updater {
 public:
  // The manifest's release when its version is a semantic version above the running one;
  // none when it is not above; an error when the manifest cannot be fetched or read.
  common::Result<std::optional<UpdateRelease>> check(std::stop_token stop = {}) const;

  // Downloads the package into a new private folder, verifies its signature and that its own
  // version is the release's, runs the installer on that very file, and removes the folder.
  common::Status download_and_install(const UpdateRelease& release,
                                      const DownloadCallbacks& callbacks,
                                      std::stop_token stop = {}) const;

 private:
  friend class UpdaterBuilder;
  Updater(UpdaterSettings settings, std::vector<std::string> endpoints, MinisignPublicKey key)
      : settings_(std::move(settings)), endpoints_(std::move(endpoints)), key_(key) {}

  UpdaterSettings settings_;
  std::vector<std::string> endpoints_;
  MinisignPublicKey key_;
};

}  // namespace signalyard::app_updates
