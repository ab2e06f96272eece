/*
 * Checks how encrypted databases are opened, validated and named, using real files in temporary
 * directories. Opening with a pass phrase involves a cache of derived keys that outlives a single
 * connection, so tests that need a fresh derivation clear it first. The workspace tests work one
 * level up, where the active workspace slot in the storage paths decides which file is opened.
 * Failures are compared by their exact message, which mostly carries the file's path.
 */
#include "storage/database.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "storage/bootstrap_schema.h"
#include "storage/test_seams.h"
#include "support/database.h"
#include "support/machine_service.h"

namespace signalyard::storage {
namespace {
namespace fs = std::filesystem;
using testing::column_texts;
using testing::exec;
using testing::kTestDbKey;
using testing::must;
using testing::query_int;
using testing::read_bytes;
using testing::TempDir;

TEST(DatabaseTest, LinkedLibraryIsSqlcipher) { must(check_sqlcipher_linked()); }

TEST(DatabaseTest, MissingFileBecomesANewEmptyDatabase) {
  TempDir dir;
  const auto path = dir / "new-encrypted.db";
  auto db = must(open_encrypted_database(kTestDbKey, path));
  // Checked before any table is created, so the open itself has to put the file on disk.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(query_int(db, "SELECT COUNT(1) FROM sqlite_master"), 0);
  // SQLite normally leaves foreign keys off and keeps the setting per connection, so the open has
  // to turn them on.
  EXPECT_EQ(query_int(db, "PRAGMA foreign_keys"), 1);
}

TEST(DatabaseTest, KeysWithQuotesAndRepeatedOpensReadTheSameData) {
  // Each key is used three times: creation (pass phrase), first reopen (key derived from the
  // file's salt) and a reopen with the derived key from the cache.
  for (const std::string& key : {std::string(kTestDbKey), std::string("it's a 'quoted' key"),
                                 std::string("x'41'"), "x'" + std::string(64, 'b') + "'"}) {
    // The quoted key breaks a key statement that doesn't escape it. The last two look like SQL
    // blob literals, and the final one has the shape SQLCipher takes for a raw key, yet each must
    // reopen its own file.
    SCOPED_TRACE(key);
    TempDir dir;
    const auto path = dir / "q-encrypted.db";
    {
      auto db = must(open_encrypted_database(key, path));
      exec(db, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('one');");
    }
    // Without this the first pass could use a key remembered from the creation, and no reopen
    // would derive one.
    TEST_clear_derived_key_cache();
    for (int i = 0; i < 2; ++i) {
      auto db = must(open_encrypted_database(key, path));
      exec(db, "INSERT INTO t VALUES ('more')");
      // Creation left one row and each pass adds one before counting: 2 on the first pass, 3 on
      // the second.
      EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM t"), 2 + i);
    }
  }
}

TEST(DatabaseTest, WrongKeyFailsValidationAndLeavesFilesUntouched) {
  TempDir dir;
  const auto path = dir / "w-encrypted.db";
  // An open WAL connection keeps the -wal and -shm side files in place.
  auto holder = must(open_encrypted_database(kTestDbKey, path));
  // The holder has to stay open until the files are compared, since closing the last connection
  // checkpoints the log and removes the side files.
  exec(holder, "PRAGMA journal_mode = WAL; CREATE TABLE t (v); INSERT INTO t VALUES (1);");
  const std::vector<fs::path> files = {path, dir / "w-encrypted.db-wal",
                                       dir / "w-encrypted.db-shm"};
  std::vector<std::string> before;
  for (const auto& f : files) {
    ASSERT_TRUE(fs::exists(f)) << f;
    before.push_back(read_bytes(f));
  }

  // The first pass starts with an empty cache, the second with whatever the failed attempt left,
  // so a wrong key must not become accepted by being tried twice.
  for (bool cached : {false, true}) {
    if (!cached) TEST_clear_derived_key_cache();
    auto wrong = open_encrypted_database(std::string(64, 'a'), path);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "failed to validate encrypted database at " + path.string());
    ASSERT_EQ(wrong.error().chain().size(), 2u);
    // The outer message names the path, and the second link keeps SQLite's own reason.
    EXPECT_EQ(wrong.error().chain()[1], "file is not a database");
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Comparing inside EXPECT_TRUE keeps the binary contents out of the failure output.
    EXPECT_TRUE(read_bytes(files[i]) == before[i]) << files[i] << " changed";
  }
  EXPECT_FALSE(fs::exists(dir / "w-encrypted.db-journal"));
}

TEST(DatabaseTest, PlainSqliteFileFailsValidation) {
  TempDir dir;
  const auto path = dir / "plain.db";
  // The explicit length 16 keeps the header's closing NUL, which a plain C string conversion would
  // drop. 16 + 4080 bytes make one 4096-byte page.
  testing::write_bytes(path, std::string("SQLite format 3\0", 16) + std::string(4080, '\0'));
  auto db = open_encrypted_database(kTestDbKey, path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "failed to validate encrypted database at " + path.string());
}

TEST(DatabaseTest, UnopenableFileFailsWithItsPath) {
  TempDir dir;
  // SQLite creates a missing file but not a missing folder, so this fails at the open step, before
  // validation.
  const auto path = dir / "missing-folder" / "x.db";
  auto db = open_encrypted_database(kTestDbKey, path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "failed to open database at " + path.string());
}

TEST(DatabaseTest, FilesOpenInTheSqlcipherShellWithThePassPhrase) {
  if (::system("command -v sqlcipher >/dev/null 2>&1") != 0) {
    SY_SKIP_WITHOUT("the sqlcipher shell is not installed");
  }
  TempDir dir;
  const auto path = dir / "app-bootstrap-encrypted.db";
  {
    auto db = must(open_encrypted_database(kTestDbKey, path));
    must(apply_bootstrap_schema(db));
    exec(db, "INSERT INTO bootstrap_meta VALUES ('a', 'first')");
  }
  {  // written again through the derived key
    auto db = must(open_encrypted_database(kTestDbKey, path));
    exec(db, "INSERT INTO bootstrap_meta VALUES ('b', 'second')");
  }
  EXPECT_FALSE(read_bytes(path).starts_with("SQLite format 3"));

  int status = 0;
  // The script sets only the key, so the file has to match the shell's default cipher settings to
  // be readable.
  const std::string out = testing::run_sqlcipher_shell(
      path,
      std::string("PRAGMA key = '") + kTestDbKey +
          "';\nPRAGMA cipher_page_size;\nPRAGMA kdf_iter;\nPRAGMA cipher_integrity_check;\n"
          "SELECT group_concat(value, ',') FROM bootstrap_meta;\n",
      &status);
  EXPECT_EQ(status, 0) << out;
  // "ok" answers the key pragma; the integrity check prints nothing.
  EXPECT_EQ(out, "ok\n4096\n256000\nfirst,second\n");
}

// Tests create their files with the test key in raw form (support/database.h): such a file is
// the pass phrase's ordinary file, which a fresh derivation opens, and the remembered key opens
// only that pass phrase's files.
TEST(DatabaseTest, TheTestRawKeyIsThePassPhrasesKeyForTheTestSalt) {
  TempDir dir;
  const auto path = dir / "t-encrypted.db";
  {
    auto db = testing::create_test_database(path);
    exec(db, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('one');");
  }
  // SQLCipher keeps the salt in the first 16 bytes of the file, and this text is exactly 16
  // characters long.
  EXPECT_EQ(read_bytes(path).substr(0, 16), "signalyard-tests");
  for (bool remembered : {true, false}) {
    SCOPED_TRACE(remembered);
    if (!remembered) TEST_clear_derived_key_cache();
    auto db = must(open_keyed_connection(path, kTestDbKey));
    EXPECT_EQ(column_texts(db, "SELECT v FROM t"), std::vector<std::string>{"one"});
    // In the first pass the right key is still remembered for this file, and another pass phrase
    // must not benefit from it.
    auto wrong = open_keyed_connection(path, std::string(64, 'a'));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "failed to validate encrypted database at " + path.string());
  }
  // This raw key has 64 hex digits, a 32-byte key with no salt after it, and the call has to
  // refuse it.
  EXPECT_FALSE(TEST_remember_derived_key(kTestDbKey, "x'" + std::string(64, 'b') + "'"));
}

TEST(WorkspaceDatabaseTest, NoActiveWorkspaceIsReported) {
  TempDir dir;
  // Paths made this way start with no workspace in the slot, unlike those from
  // testing::workspace_paths.
  auto paths = make_storage_paths(dir.path(), kTestDbKey);
  auto db = open_workspace_database(paths);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "当前 Brain 账号工作区未初始化，请先完成 Brain 登录");
}

TEST(WorkspaceDatabaseTest, OpensTheDatabaseNamedInTheSlot) {
  TempDir dir;
  auto paths = testing::workspace_paths(dir.path(), "alice");
  auto copy = paths;  // copies share the slot
  auto db = must(open_workspace_database(copy));
  EXPECT_EQ(column_texts(db, "SELECT name FROM sqlite_master WHERE name = 'step_runs'"),
            std::vector<std::string>{"step_runs"});
}

TEST(WorkspaceDatabaseTest, SlotLeftByAnExceptionIsRefused) {
  TempDir dir;
  auto paths = testing::workspace_paths(dir.path());
  try {
    // The guard is destroyed while the exception unwinds, which marks the slot as unusable. Later
    // opens then fail instead of relying on a half-made change.
    auto guard = must(paths.active_workspace->lock());
    throw std::runtime_error("failure while holding the slot");
  } catch (const std::runtime_error&) {
  }
  auto db = open_workspace_database(paths);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "failed to lock active workspace");
}

// ASCII letters, digits, '-' and '_' are kept, and an empty id becomes "default". Replacement goes
// by character, not by byte: the emoji is four bytes in UTF-8 but gives one '_', and the four
// characters in "/../" give four.
TEST(WorkspaceFileNameTest, ReplacesEveryOtherCharacterOncePerCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"user.42", "workspace-user_42-encrypted.db"}, {"AB-cd_9", "workspace-AB-cd_9-encrypted.db"},
      {"", "workspace-default-encrypted.db"},        {"张三x", "workspace-__x-encrypted.db"},
      {"a/../b", "workspace-a____b-encrypted.db"},   {"😀", "workspace-_-encrypted.db"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(workspace_file_name(id), name) << id;
  // Both ids become workspace-a_b-encrypted.db, so a file name doesn't identify a single id.
  EXPECT_EQ(workspace_file_name("a.b"), workspace_file_name("a+b"));
}

}  // namespace
}  // namespace signalyard::storage
