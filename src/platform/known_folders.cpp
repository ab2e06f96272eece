/*
 * Works out the per-user data, log and cache folders from the environment, and creates private
 * folders on disk. The three folder functions share xdg_base() and append the application's
 * identifier; they only compute paths, so a returned folder need not exist. create_private_dir()
 * is the part that changes the disk.
 */
#include "platform/known_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "signalyard/settings.h"

namespace signalyard::platform {
namespace fs = std::filesystem;
using common::fail;
using common::Result;

namespace {

// An environment variable that holds an absolute path, or an empty path.
fs::path absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return {};
  fs::path p(value);
  return p.is_absolute() ? p : fs::path{};
}

// HOME is read only if the variable is unusable. With XDG_CACHE_HOME=tmp and HOME=/home/u, the
// relative value is ignored and the result is /home/u/.cache.
Result<fs::path> xdg_base(const char* variable, const char* home_relative) {
  if (fs::path base = absolute_env_path(variable); !base.empty()) return base;
  fs::path home = absolute_env_path("HOME");
  if (home.empty()) {
    return common::failf(
        "failed to resolve the per-user {} folder: HOME is not set to an absolute path", variable);
  }
  return home / home_relative;
}

}  // namespace

Result<fs::path> app_data_dir() {
  return xdg_base("XDG_DATA_HOME", ".local/share").map([](fs::path base) {
    return base / settings::kAppIdentifier;
  });
}

Result<fs::path> app_log_dir() {
  return xdg_base("XDG_STATE_HOME", ".local/state").map([](fs::path base) {
    return base / settings::kAppIdentifier / "logs";
  });
}

Result<fs::path> app_cache_dir() {
  return xdg_base("XDG_CACHE_HOME", ".cache").map([](fs::path base) {
    return base / settings::kAppIdentifier;
  });
}

common::Status create_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    // Missing parents get the default permissions under the umask; only the last folder is made
    // private.
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  // Passing the mode to mkdir means a new folder never exists with wider permissions. EEXIST goes
  // on to the checks below, since the existing entry may be a file.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    if (err != EEXIST) return fail(std::generic_category().message(err));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(std::generic_category().message(errno));
  if (!S_ISDIR(st.st_mode)) return fail("the path exists and is not a folder");
  // The mask includes the setuid, setgid and sticky bits, so 0755 and 01700 are both reset to
  // 0700. A folder owned by another user keeps its mode and the call still succeeds.
  if (st.st_uid == ::getuid() && (st.st_mode & 07777) != 0700) {
    if (::chmod(dir.c_str(), 0700) != 0) return fail(std::generic_category().message(errno));
  }
  return {};
}

}  // namespace signalyard::platform
