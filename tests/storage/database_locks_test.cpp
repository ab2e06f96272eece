// Another process that opens, reads and closes a database while this process has connections
// to it must find it in use: this process keeps its POSIX locks on the file, so the other one
// never takes the database for its own at its close (checkpointing the write-ahead log and
// deleting -wal and -shm under our connections), and what we commit afterwards is what the next
// reader sees. Opening a connection with the pass phrase reads the file's head; that read must
// not drop the locks of the connections already open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/connection_pool.h"
#include "storage/database.h"
#include "support/database.h"
#include "support/machine_service.h"

namespace signalyard::storage {
namespace {
namespace fs = std::filesystem;
using testing::exec;
using testing::kTestDbKey;
using testing::must;
using testing::query_int;
using testing::TempDir;

// The lines of /proc/locks that this process holds on `path`'s inode.
std::vector<std::string> own_locks_on(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const std::string inode = ":" + std::to_string(st.st_ino);
  const std::string pid = std::to_string(::getpid());
  std::ifstream locks("/proc/locks");
  std::vector<std::string> out;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    // "1: POSIX  ADVISORY  READ 1234 08:01:5678 1073741826 1073742335"; a blocked request
    // has "->" after the number.
    if (f.size() >= 6 && f[1] == "->") f.erase(f.begin() + 1);
    if (f.size() >= 6 && f[4] == pid && f[5].ends_with(inode)) out.push_back(line);
  }
  return out;
}

// What this process's descriptors name that points at a file of `prefix`.
std::vector<std::string> open_files_of(const fs::path& prefix) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(prefix.string())) out.push_back(target.string());
  }
  return out;
}

int shell_count(const fs::path& path) {
  int status = 0;
  const std::string out = testing::run_sqlcipher_shell(
      path, std::string("PRAGMA key = '") + kTestDbKey + "';\nSELECT COUNT(*) FROM t;\n", &status);
  EXPECT_EQ(status, 0) << out;
  // "ok" answers the key pragma.
  EXPECT_TRUE(out.starts_with("ok\n")) << out;
  return out.size() > 3 ? std::atoi(out.c_str() + 3) : -1;
}

TEST(DatabaseLocksTest, AnotherProcessReadingTheDatabaseNeverTakesItsLogFromUs) {
  if (::system("command -v sqlcipher >/dev/null 2>&1") != 0) {
    SY_SKIP_WITHOUT("the sqlcipher shell is not installed");
  }
  TempDir dir;
  const auto path = dir / "workspace-u1-encrypted.db";
  const fs::path wal = path.string() + "-wal";
  {
    auto db = testing::create_test_database(path);
    exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1);");
  }
  // Connections as the program holds them: one an operation has borrowed and keeps, and one
  // the pool keeps between operations. Each was opened with the pass phrase (the head read).
  auto held = must(open_encrypted_database(kTestDbKey, path));
  EXPECT_EQ(query_int(held, "SELECT COUNT(*) FROM t"), 1);
  {
    auto second = must(open_encrypted_database(kTestDbKey, path));
    exec(second, "INSERT INTO t VALUES (2)");
  }
  {  // a third open while the other two are open (one borrowed, one kept)
    auto borrowed = must(open_encrypted_database(kTestDbKey, path));
    auto third = must(open_encrypted_database(kTestDbKey, path));
    EXPECT_EQ(query_int(third, "SELECT COUNT(*) FROM t"), 2);
  }
  ASSERT_GE(connection_pool_stats().kept, 2u);
  EXPECT_FALSE(own_locks_on(path).empty()) << "no lock held on the database after the opens";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(shell_count(path), 2 + round);

    EXPECT_FALSE(own_locks_on(path).empty()) << "the locks were dropped";
    EXPECT_TRUE(fs::exists(wal)) << "the other process deleted our -wal";
    for (const auto& file : open_files_of(dir.path())) {
      EXPECT_FALSE(file.ends_with("(deleted)")) << file;
    }
    // A commit after the other process's close is what the next reader sees.
    exec(held, "INSERT INTO t VALUES (" + std::to_string(3 + round) + ")");
    auto fresh = must(open_encrypted_database(kTestDbKey, path));  // one more pass-phrase open
    EXPECT_EQ(query_int(fresh, "SELECT COUNT(*) FROM t"), 3 + round);
  }
  EXPECT_EQ(shell_count(path), 4);

  held.close();
  empty_connection_pool();
}

}  // namespace
}  // namespace signalyard::storage
