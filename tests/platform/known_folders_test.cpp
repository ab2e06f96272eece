/*
 * Checks how the data and log folders follow from HOME and the XDG variables, and how a private
 * folder is created or narrowed to mode 0700. The path test changes the real process environment
 * through a guard that puts it back after each case. The folder tests work on disk, each in a
 * temporary root of its own.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace signalyard::platform {
namespace {
namespace fs = std::filesystem;

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // A nullopt value unsets the variable. The old value is saved only on the first call for a name,
  // so setting it twice still restores what was there before the guard.
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is unset again rather than left as an empty string.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(KnownFoldersTest, FollowTheXdgRules) {
  struct Case {
    std::optional<std::string> home, data_home, state_home;
    std::optional<std::string> data, logs;  // nullopt: an error
  };
  // The last row shows that the two folders are resolved separately: XDG_DATA_HOME alone is enough
  // for the data folder, while the log folder still needs HOME and fails.
  const Case cases[] = {
      {"/home/ann", std::nullopt, std::nullopt, "/home/ann/.local/share/com.norvath.signalyard",
       "/home/ann/.local/state/com.norvath.signalyard/logs"},
      {"/home/ann", "/xdg/data", "/xdg/state", "/xdg/data/com.norvath.signalyard",
       "/xdg/state/com.norvath.signalyard/logs"},
      // Empty or relative XDG values are ignored.
      {"/home/ann", "", "relative/state", "/home/ann/.local/share/com.norvath.signalyard",
       "/home/ann/.local/state/com.norvath.signalyard/logs"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"relative-home", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "/xdg/data", std::nullopt, "/xdg/data/com.norvath.signalyard", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("<no HOME>"));
    // Made inside the loop, so the environment is restored after each case, and also when an
    // ASSERT leaves the test early.
    EnvGuard env;
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("XDG_STATE_HOME", c.state_home);
    auto data = app_data_dir();
    auto logs = app_log_dir();
    ASSERT_EQ(data.has_value(), c.data.has_value());
    if (c.data) {
      EXPECT_EQ(data->string(), *c.data);
    }
    ASSERT_EQ(logs.has_value(), c.logs.has_value());
    if (c.logs) {
      EXPECT_EQ(logs->string(), *c.logs);
    }
    if (!c.data) {
      EXPECT_NE(data.error().message().find("HOME"), std::string::npos);
    }
  }
}

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string; root_ copies the
    // resulting path before the buffer goes away.
    std::string pattern = (fs::temp_directory_path() / "sy-platform-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(root_); }
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so the
  // result compares directly with 0700.
  unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  fs::path root_;
};

TEST_F(PrivateDirTest, CreatesParentsAndAPrivateFolder) {
  const auto dir = root_ / "a" / "b" / "app";
  ASSERT_TRUE(create_private_dir(dir));
  EXPECT_EQ(mode(dir), 0700u);
  ASSERT_TRUE(create_private_dir(dir));  // again: fine
}

TEST_F(PrivateDirTest, NarrowsAnExistingFolderAndRefusesAFile) {
  const auto dir = root_ / "open";
  // The mode of a new folder depends on the umask, so chmod then sets 0755 explicitly to give the
  // call something to narrow.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(create_private_dir(dir));
  EXPECT_EQ(mode(dir), 0700u);

  const auto file = root_ / "file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(create_private_dir(file));
  // A regular file cannot be a parent folder, so nothing can be created below it.
  EXPECT_FALSE(create_private_dir(file / "below"));
}

}  // namespace
}  // namespace signalyard::platform
