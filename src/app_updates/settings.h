// What the update subsystem is configured with: the update service's identifiers and key, and
// the updater's signing key, installer and folders. Built once at start-up from the build
// settings; tests fill their own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace signalyard::app_updates {

class PackageInstaller;

struct UpdateServiceSettings {
  // Base64 of the service's DER SubjectPublicKeyInfo (RSA).
  std::string rsa_public_key;
  std::string system_id;
  std::string token;
  // A signed 64-bit integer in decimal digits.
  std::string operator_id;
};

struct UpdaterSettings {
  // Base64 of the two-line minisign public-key text.
  std::string signing_public_key;
  // The version of this program; the updater installs only releases above it.
  std::string running_version;
  // The program started after a successful install.
  std::filesystem::path installed_program;
  // Where packages are downloaded (one private folder per download inside it); empty means
  // $XDG_CACHE_HOME/<identifier>/updates.
  std::filesystem::path download_root;
  // Certificates trusted for package downloads in addition to the system's (tests only).
  std::optional<std::filesystem::path> extra_ca_file;
  // Runs the package installer; null means the real one (pkexec apt-get).
  std::shared_ptr<PackageInstaller> installer;
  // The limit of the manifest request, from connecting until its body has been read.
  std::chrono::milliseconds manifest_timeout{60'000};
};

// The values compiled into the program (generated settings header).
UpdateServiceSettings build_update_service_settings();
UpdaterSettings build_updater_settings();

}  // namespace signalyard::app_updates
