/*
 * Tests the storage setup at program start, which prepares the data folder, the database key and
 * the encrypted bootstrap database. The key lives in a credential store that the tests pass in, so
 * calling setup twice with the same store and folder imitates a restart. The other tests make the
 * folder or the key unusable and expect an error in place of a state.
 */
#include "app_state/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/database.h"
#include "storage/database_key.h"
#include "support/database.h"
#include "support/memory_credential_store.h"

namespace signalyard::app_state {
namespace {
using testing::column_texts;
using testing::must;

TEST(SetupStorageTest, FirstAndSecondStart) {
  testing::TempDir root;
  // Neither of the two nested folders exists yet, so setup has to create the parent as well.
  const auto dir = root / "share" / "com.norvath.signalyard";
  auto store = std::make_shared<platform::InMemoryCredentialStore>();

  auto first = must(setup_storage_in(dir, store));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be exactly
  // 0700, with access for the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string key = *first.storage.db_key;
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(store->get(storage::database_key_entry()), key);
  // The key is kept in two places, the credential store and a file in the data folder, and both
  // must agree with the key in use.
  EXPECT_EQ(testing::read_bytes(dir / ".db-key"), key);
  EXPECT_EQ(first.storage.bootstrap_db_path, dir / "app-bootstrap-encrypted.db");
  EXPECT_EQ(must(first.storage.active_workspace->get()), std::nullopt);
  EXPECT_EQ(first.workspace_user_id->get(), std::nullopt);
  {
    auto db = must(storage::open_encrypted_database(key, first.storage.bootstrap_db_path));
    EXPECT_EQ(column_texts(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"bootstrap_meta", "brain_users"}));
    // This row is the marker for the second start: it survives only if the database is reopened
    // and not created afresh.
    testing::exec(db, "INSERT INTO bootstrap_meta VALUES ('k', 'v')");
  }

  // The second start finds the same key and keeps the rows.
  auto second = must(setup_storage_in(dir, store));
  EXPECT_EQ(*second.storage.db_key, key);
  auto db = must(storage::open_encrypted_database(key, second.storage.bootstrap_db_path));
  EXPECT_EQ(column_texts(db, "SELECT value FROM bootstrap_meta"), std::vector<std::string>{"v"});
}

TEST(SetupStorageTest, UnusableDataFolderEndsTheStart) {
  testing::TempDir root;
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the test runs with.
  testing::write_bytes(root / "file", "x");
  auto state = setup_storage_in(root / "file" / "app",
                                std::make_shared<platform::InMemoryCredentialStore>());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(),
            "failed to create app data directory at " + (root / "file" / "app").string());
}

TEST(SetupStorageTest, BootstrapDatabaseOfAnotherKeyEndsTheStart) {
  testing::TempDir root;
  auto store = std::make_shared<platform::InMemoryCredentialStore>();
  // The first start creates the database under a generated key, which the put below replaces with
  // a different one of the same length, 64 characters.
  must(setup_storage_in(root.path(), store));
  // The key is replaced behind the program's back: the bootstrap database no longer opens,
  // and nothing on disk is changed by the failed start.
  store->put(storage::database_key_entry(), std::string(64, 'e'));
  const auto before = testing::read_bytes(root / "app-bootstrap-encrypted.db");
  auto state = setup_storage_in(root.path(), store);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().message().starts_with("failed to validate encrypted database at "));
  // The bytes must be unchanged: a start that answered a wrong key by recreating the database
  // would destroy the user's data.
  EXPECT_TRUE(testing::read_bytes(root / "app-bootstrap-encrypted.db") == before);
}

}  // namespace
}  // namespace signalyard::app_state
