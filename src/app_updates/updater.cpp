/*
 * Finds a newer release through a manifest and installs its package. The builder validates
 * endpoints, signing key and running version, so an Updater exists only with values that passed. A
 * check asks the endpoints in turn and returns the announced release if it is newer; the caller
 * hands that release back for installation. Installation then downloads into a fresh folder,
 * verifies the signature, compares the package's own version and runs the installer, stopping at
 * the first step that fails.
 */
#include "app_updates/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "app_updates/installer.h"
#include "app_updates/semver.h"
#include "common/http_client.h"
#include "common/json/reader.h"
#include "common/log.h"
#include "common/url.h"
#include "platform/known_folders.h"
#include "platform/random.h"

namespace signalyard::app_updates {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;

constexpr std::string_view kPackageFileName = "signalyard-update.deb";

// The logger is created on first use and kept for the life of the process.
const std::shared_ptr<spdlog::logger>& updater_log() {
  static const auto log = common::logger("signalyard_lib::app_updates::updater");
  return log;
}

// The manifest as the updater reads it.
struct ManifestRecord {
  std::string version;
  // Notes and date are read from the manifest but not carried into UpdateRelease.
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};
inline auto json_record(json::Tag<ManifestRecord>) {
  using R = ManifestRecord;
  return json::record<R>("UpdateManifest", json::field("version", &R::version),
                         json::field("notes", &R::notes), json::field("pub_date", &R::pub_date),
                         json::field("url", &R::url), json::field("signature", &R::signature));
}

// The host is compared as a whole, so "localhost.example" does not pass. Cutting at the last colon
// removes the port and keeps an IPv6 host intact: "[::1]:4711" becomes "[::1]".
bool is_loopback_http(std::string_view url) {
  auto origin = common::url_origin(url);
  if (!origin || !origin->starts_with("http://")) return false;
  std::string_view host(*origin);
  host.remove_prefix(std::string_view("http://").size());
  host = host.substr(0, host.rfind(':'));
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Gives none for a missing, malformed or overflowing value; "12x" is refused because the whole
// text must be consumed. The result only feeds progress reports, so none does not fail a download.
std::optional<std::uint64_t> content_length(const common::HttpHeaders& headers) {
  const auto value = headers.get("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

common::Result<fs::path> download_root(const UpdaterSettings& settings) {
  if (!settings.download_root.empty()) return settings.download_root;
  auto cache = platform::app_cache_dir();
  if (!cache) return tl::unexpected(std::move(cache.error()));
  return *cache / "updates";
}

// A new private folder for one download; removed with everything in it when this ends.
class DownloadFolder {
 public:
  // The name is 24 hex digits from 12 random bytes. mkdir fails on a name that already exists, so
  // an existing folder is never taken over, and the owning object is made only after mkdir
  // succeeds: the destructor removes nothing that this call did not create.
  static common::Result<DownloadFolder> create(const fs::path& root) {
    if (auto st = platform::create_private_dir(root); !st) {
      return tl::unexpected(std::move(st.error()).context("cannot create " + root.string()));
    }
    auto random = platform::random_bytes(12);
    if (!random) return tl::unexpected(std::move(random.error()));
    std::string name;
    for (const auto b : *random) name += fmt::format("{:02x}", b);
    fs::path dir = root / name;
    if (::mkdir(dir.c_str(), 0700) != 0) {
      return common::failf("cannot create {}: {}", dir.string(), std::strerror(errno));
    }
    return DownloadFolder(std::move(dir));
  }
  // The source is left with an empty path, which its destructor skips. Otherwise returning the
  // folder from create would delete it.
  DownloadFolder(DownloadFolder&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  DownloadFolder& operator=(DownloadFolder&&) = delete;
  ~DownloadFolder() {
    if (dir_.empty()) return;
    std::error_code ec;
    // The error_code form reports file system errors without throwing from the destructor; a
    // folder left behind is only logged.
    fs::remove_all(dir_, ec);
    if (ec) updater_log()->warn("could not remove {}: {}", dir_.string(), ec.message());
  }
  const fs::path& path() const { return dir_; }

 private:
  explicit DownloadFolder(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

class PackageFile {
 public:
  explicit PackageFile(int fd) : fd_(fd) {}
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // write may take fewer bytes than offered, so the rest is offered again: 4096 bytes with 1000
  // taken leaves 3096 for the next turn. A return of 0 counts as EIO, which keeps the loop from
  // spinning. The error number is stored because the body sink can only answer true or false.
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : EIO;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Flushes to disk; the descriptor is released.
  common::Status finish() {
    // Taking the descriptor out first keeps the destructor from closing the same number again.
    // fsync brings out write errors the kernel had delayed, before the package is used. Call this
    // once, after the last write.
    const int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0 || ::close(fd) != 0) return common::fail(std::strerror(errno));
    return {};
  }
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// Streams the package into `file`, reporting each piece.
common::Status download_package(const UpdaterSettings& settings, const UpdateRelease& release,
                                const fs::path& file, const DownloadCallbacks& callbacks,
                                std::stop_token stop) {
  common::HttpClientOptions options;
  options.https_only = true;
  options.extra_ca_file = settings.extra_ca_file;
  options.timeout = std::chrono::milliseconds(0);  // tens of MB on a slow link take a while
  auto client = common::HttpClient::create(std::move(options));
  if (!client) return tl::unexpected(std::move(client.error()));

  // O_EXCL refuses a file or symbolic link already at this path, and mode 0600 keeps the package
  // private to this user.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return common::failf("cannot create {}: {}", file.string(), std::strerror(errno));
  PackageFile out(fd);

  // The sink can only stop the transfer, so it records the reason out here. The checks after send
  // look at these reasons before the response's own error, so the message names the refused status
  // or the disk error, not merely an aborted request.
  std::optional<std::uint16_t> refused_status;
  std::optional<std::uint64_t> total;
  bool first = true;
  common::HttpRequest request(common::HttpMethod::kGet, release.url);
  request.set_stop_token(std::move(stop));
  request.set_body_sink(
      [&](std::uint16_t status, const common::HttpHeaders& headers, std::string_view piece) {
        if (!is_success(status)) {
          refused_status = status;
          return false;
        }
        // The total is read from the headers with the first piece and repeated for the later ones.
        if (first) {
          total = content_length(headers);
          first = false;
        }
        // A piece is reported only after it has been written, so the progress never runs ahead of
        // the file.
        if (!out.write_all(piece)) return false;
        if (callbacks.on_piece) callbacks.on_piece(piece.size(), total);
        return true;
      });
  auto response = client->send(std::move(request));
  // The second test covers a refused answer without a body, for which the sink had no piece to
  // look at.
  if (refused_status || (response && !is_success(response->status()))) {
    return common::failf("the package server answered HTTP status {}",
                         refused_status.value_or(response ? response->status() : 0));
  }
  if (out.error() != 0) {
    return common::failf("cannot write {}: {}", file.string(), std::strerror(out.error()));
  }
  if (!response) return tl::unexpected(std::move(response.error()));
  if (auto body = response->bytes(); !body) return tl::unexpected(std::move(body.error()));
  if (auto st = out.finish(); !st) {
    return tl::unexpected(std::move(st.error()).context("cannot write " + file.string()));
  }
  // Called once the file is flushed and closed, but before the signature and version checks:
  // received does not yet mean accepted.
  if (callbacks.on_finished) callbacks.on_finished();
  return {};
}

// The package's own version must be the announced one and above the running one: the
// signature alone does not bind the version, so an old signed package could be replayed.
common::Status check_package_version(const fs::path& file, const UpdateRelease& release,
                                     const std::string& running_version) {
  auto version = read_package_version(file);
  if (!version) return tl::unexpected(std::move(version.error()));
  // The texts must match exactly. 1.2.0 and 1.2.0+b1 are refused as a pair although they compare
  // as equal in precedence.
  if (*version != release.version) {
    return common::failf("the package's own version {} is not the announced version {}", *version,
                         release.version);
  }
  auto own = parse_semantic_version(*version);
  auto running = parse_semantic_version(running_version);
  // An equal version is refused too: 1.2.0 over 1.2.0 compares as 0. A version that does not parse
  // takes the same way out.
  if (!own || !running || compare(*own, *running) <= 0) {
    return common::failf("the package's own version {} is not above the running version {}",
                         *version, running_version);
  }
  return {};
}

}  // namespace

// The list is replaced only after every URL has passed, so one bad entry leaves the earlier list
// in place. An empty list passes here and is refused by build.
common::Status UpdaterBuilder::endpoints(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    auto normalized = common::normalize_url(url);
    if (!normalized) {
      return tl::unexpected(std::move(normalized.error()).context("invalid endpoint URL"));
    }
    if (!normalized->starts_with("https://") && !is_loopback_http(*normalized)) {
      return common::fail("endpoint URL must be https or plain http on the loopback address");
    }
  }
  endpoints_ = urls;
  return {};
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds limit) {
  settings_.manifest_timeout = limit;
  return *this;
}

// Checking key and version here reports a bad configuration before any request is made. The
// settings are copied into the Updater, so the builder keeps its own.
common::Result<Updater> UpdaterBuilder::build() {
  if (endpoints_.empty()) return common::fail("no update endpoint set");
  if (settings_.signing_public_key.empty()) return common::fail("no update-signing public key set");
  auto key = read_minisign_public_key(settings_.signing_public_key);
  if (!key) return tl::unexpected(std::move(key.error()));
  if (!parse_semantic_version(settings_.running_version)) {
    return common::failf("the running version {} is not a semantic version",
                         settings_.running_version);
  }
  return Updater(settings_, endpoints_, *key);
}

// Endpoints are tried in order. A failed request, a status outside 200 to 299 or an unreadable
// body moves on to the next one, and the last such error is returned if none is left. The first
// body received decides: an invalid manifest ends the check with an error, without asking the
// others.
common::Result<std::optional<UpdateRelease>> Updater::check(std::stop_token stop) const {
  common::HttpClientOptions options;
  options.proxies_from_environment = false;  // the manifest lives on the loopback address
  options.timeout = settings_.manifest_timeout;
  auto client = common::HttpClient::create(std::move(options));
  if (!client) return tl::unexpected(std::move(client.error()));

  // This text survives only with an empty list, which build does not let through.
  common::Error last("no update endpoint set");
  for (const auto& endpoint : endpoints_) {
    auto response =
        client->send(common::HttpRequest(common::HttpMethod::kGet, endpoint).set_stop_token(stop));
    if (!response) {
      last = std::move(response.error());
      continue;
    }
    if (!is_success(response->status())) {
      last = common::Error(
          fmt::format("the update manifest request returned HTTP status {}", response->status()));
      continue;
    }
    auto bytes = response->bytes();
    if (!bytes) {
      last = std::move(bytes.error());
      continue;
    }
    auto manifest = json::read_text<ManifestRecord>(*bytes);
    if (!manifest)
      return tl::unexpected(std::move(manifest.error()).context("invalid update manifest"));
    auto announced = parse_semantic_version(manifest->version);
    if (!announced)
      return tl::unexpected(std::move(announced.error()).context("invalid update manifest"));
    auto running = parse_semantic_version(settings_.running_version);
    if (!running) return tl::unexpected(std::move(running.error()));
    // The same version counts as nothing newer, and so does a pre-release of it: with 1.4.0
    // running, both 1.4.0 and 1.4.0-rc.1 give none.
    if (compare(*announced, *running) <= 0) return std::nullopt;
    // The version text is passed on unchanged because check_package_version later compares it with
    // the package's text character by character.
    return UpdateRelease{manifest->version, manifest->url, manifest->signature};
  }
  return tl::unexpected(std::move(last));
}

common::Status Updater::download_and_install(const UpdateRelease& release,
                                             const DownloadCallbacks& callbacks,
                                             std::stop_token stop) const {
  auto normalized = common::normalize_url(release.url);
  if (!normalized || !normalized->starts_with("https://")) {
    return common::failf("the update package URL is not https: {}",
                         common::url_for_log(release.url));
  }
  auto root = download_root(settings_);
  if (!root) return tl::unexpected(std::move(root.error()));
  // The folder must live until the installer has returned, since its destructor deletes the
  // package. Every early return below cleans up through it.
  auto folder = DownloadFolder::create(*root);
  if (!folder) return tl::unexpected(std::move(folder.error()));
  const fs::path file = folder->path() / kPackageFileName;

  if (auto st = download_package(settings_, release, file, callbacks, std::move(stop)); !st) {
    return st;
  }
  // The signature comes first, so the package is not opened for its version until its bytes have
  // been verified.
  if (auto st = verify_minisign_file(file, release.signature, key_); !st) return st;
  if (auto st = check_package_version(file, release, settings_.running_version); !st) return st;

  auto installer = settings_.installer ? settings_.installer : make_system_installer();
  updater_log()->info("installing update {}", release.version);
  // The installer gets the very path that was checked. It runs to its result before the locals are
  // destroyed, so the package is still there while it works.
  return installer->run(install_command(file));
}

}  // namespace signalyard::app_updates
