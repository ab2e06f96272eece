/*
 * Exercises load_database_key, which settles on one database key from two places: a credential
 * store and a .db-key file in the data directory. Most scenarios are table rows, where a row
 * arranges a fresh Env, the shared loop makes the call, and the row then checks the result along
 * with what the store and the file hold. The standalone tests cover a missing directory, file
 * metadata and repeated calls. Together they rank a usable store entry above the file and the file
 * above a new key, and they forbid a new key where encrypted databases already exist.
 */
#include "storage/database_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "support/database.h"
#include "support/memory_credential_store.h"

namespace signalyard::storage {
namespace {
namespace fs = std::filesystem;
using platform::CredentialStoreError;
using platform::CredentialStoreFailure;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const std::string kHexKey(64, 'c');

struct Env {
  TempDir dir;
  platform::InMemoryCredentialStore store;
  fs::path key_file() const { return dir / ".db-key"; }
  // One row calls this after fail_reads and still expects the entry's text, so it has to see past
  // a simulated read failure.
  std::optional<std::string> stored() const { return store.get(database_key_entry()); }
};

// The text is the same for every kind, so differing outcomes between rows come from the kind
// alone.
CredentialStoreError store_error(CredentialStoreFailure kind) { return {kind, "store says no"}; }

struct KeyFlowCase {
  std::string name;
  std::function<void(Env&)> arrange;
  std::function<void(Env&, const common::Result<std::string>&)> check;
};

void expect_nothing_written(Env& env) {
  EXPECT_EQ(env.store.write_count(), 0);
  EXPECT_FALSE(fs::exists(env.key_file()));
}

TEST(DatabaseKeyTest, KeyFlow) {
  const std::vector<KeyFlowCase> cases = {
      {"clean start makes a 64-hex key in store and file", [](Env&) {},
       [](Env& env, const auto& key) {
         ASSERT_TRUE(key) << key.error().full_text();
         // regex_match has to cover the whole string, so 63 digits, an upper-case digit or a
         // trailing newline would fail.
         EXPECT_TRUE(std::regex_match(*key, std::regex("[0-9a-f]{64}")));
         EXPECT_EQ(env.stored(), *key);
         EXPECT_EQ(read_bytes(env.key_file()), *key);
         struct stat st {};
         ASSERT_EQ(::stat(env.key_file().c_str(), &st), 0);
         // The mask drops the file-type bits and keeps the permission and set-id bits, leaving
         // read and write for the owner alone.
         EXPECT_EQ(st.st_mode & 07777, 0600u);
       }},
      {"store key is trimmed and written to the file",
       [](Env& env) {
         env.store.put(database_key_entry(), " " + kHexKey + "\n");
         // The file disagrees with the store on purpose: the store's key has to win and overwrite
         // this text.
         write_bytes(env.key_file(), "old key");
       },
       [](Env& env, const auto& key) {
         ASSERT_TRUE(key);
         EXPECT_EQ(*key, kHexKey);
         EXPECT_EQ(read_bytes(env.key_file()), kHexKey);
       }},
      {"white-space store entry counts as missing",
       [](Env& env) {
         env.store.put(database_key_entry(), " \n\t");
         write_bytes(env.key_file(), "file-key\n");
       },
       [](Env& env, const auto& key) {
         ASSERT_TRUE(key);
         // The entry " \n\t" trims to nothing, so the file decides. Its newline is trimmed too,
         // and the bare key replaces the blank entry.
         EXPECT_EQ(*key, "file-key");
         EXPECT_EQ(env.stored(), "file-key");
       }},
      {"plain hex file is copied into the store",
       [](Env& env) { write_bytes(env.key_file(), kHexKey); },
       [](Env& env, const auto& key) {
         ASSERT_TRUE(key);
         EXPECT_EQ(*key, kHexKey);
         EXPECT_EQ(env.stored(), kHexKey);
       }},
      {"unreadable file fails and generates nothing",
       [](Env& env) { fs::create_directory(env.key_file()); },
       [](Env& env, const auto& key) {
         // A directory stands at the key file's path, so something exists there that can't be read
         // as a file. That has to be an error, not "no file", or a new key would be made.
         ASSERT_FALSE(key);
         EXPECT_EQ(key.error().message(),
                   "failed to read database key fallback file at " + env.key_file().string());
         EXPECT_EQ(env.store.write_count(), 0);
       }},
      {"file that is not UTF-8 fails",
       [](Env& env) { write_bytes(env.key_file(), "\xff\xfe\x01"); },
       [](Env& env, const auto& key) {
         // The byte 0xff never occurs in valid UTF-8. Such content is reported with the same
         // message as a file that can't be read.
         ASSERT_FALSE(key);
         EXPECT_EQ(key.error().message(),
                   "failed to read database key fallback file at " + env.key_file().string());
         EXPECT_EQ(env.store.write_count(), 0);
       }},
      {"store unavailable, file missing, databases present: refused, nothing written",
       [](Env& env) {
         env.store.fail_all(store_error(CredentialStoreFailure::kUnavailable));
         write_bytes(env.dir / "app-bootstrap-encrypted.db", "encrypted");
       },
       [](Env& env, const auto& key) {
         ASSERT_FALSE(key);
         // A newly made key could not decrypt the database already in the directory, so creating
         // one would only hide the loss of the old key.
         EXPECT_NE(key.error().message().find("refusing to create a new key"), std::string::npos);
         expect_nothing_written(env);
         EXPECT_EQ(read_bytes(env.dir / "app-bootstrap-encrypted.db"), "encrypted");
       }},
      {"store unreachable and nothing on disk: a new key in the file only",
       [](Env& env) { env.store.fail_all(store_error(CredentialStoreFailure::kUnavailable)); },
       [](Env& env, const auto& key) {
         ASSERT_TRUE(key) << key.error().full_text();
         EXPECT_TRUE(std::regex_match(*key, std::regex("[0-9a-f]{64}")));
         EXPECT_EQ(read_bytes(env.key_file()), *key);
         struct stat st {};
         ASSERT_EQ(::stat(env.key_file().c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0600u);
         // An unavailable store isn't even sent a write; the file alone carries the new key.
         EXPECT_EQ(env.store.write_count(), 0);
         EXPECT_EQ(env.store.size(), 0u);
       }},
      {"store answering with an error is not 'no entry'",
       [](Env& env) { env.store.fail_reads(store_error(CredentialStoreFailure::kFailed)); },
       [](Env& env, const auto& key) {
         // Unlike kUnavailable in the row above, kFailed doesn't lead to a new key even with an
         // empty directory, because an entry may exist that couldn't be read.
         ASSERT_FALSE(key);
         expect_nothing_written(env);
       }},
      {"store unreachable: the file's key is used and the store left alone",
       [](Env& env) {
         env.store.fail_all(store_error(CredentialStoreFailure::kUnavailable));
         write_bytes(env.key_file(), kHexKey);
       },
       [](Env& env, const auto& key) {
         ASSERT_TRUE(key);
         EXPECT_EQ(*key, kHexKey);
         EXPECT_EQ(env.store.write_count(), 0);
       }},
      {"store answering with an error: the file's key is used, the entry never replaced",
       [](Env& env) {
         env.store.put(database_key_entry(), "unreadable entry");
         env.store.fail_reads(store_error(CredentialStoreFailure::kFailed));
         write_bytes(env.key_file(), kHexKey);
       },
       [](Env& env, const auto& key) {
         ASSERT_TRUE(key);
         EXPECT_EQ(*key, kHexKey);
         // The put made while arranging isn't counted here, so 0 means the loader itself wrote
         // nothing.
         EXPECT_EQ(env.store.write_count(), 0);
         EXPECT_EQ(env.stored(), "unreadable entry");
       }},
      {"no entry and a file: the file's key is copied into the store",
       [](Env& env) { write_bytes(env.key_file(), kHexKey + "\n"); },
       [](Env& env, const auto& key) {
         ASSERT_TRUE(key);
         EXPECT_EQ(*key, kHexKey);
         EXPECT_EQ(env.stored(), kHexKey);
         // One write is enough: the key goes in already trimmed and isn't stored again.
         EXPECT_EQ(env.store.write_count(), 1);
       }},
      {"no entry, no file, but workspace databases present: refused",
       [](Env& env) { write_bytes(env.dir / "workspace-u1-encrypted.db", "x"); },
       [](Env& env, const auto& key) {
         // The store works here and reports no entry, yet the workspace file alone is enough to
         // refuse a new key.
         ASSERT_FALSE(key);
         EXPECT_NE(key.error().message().find("encrypted databases exist"), std::string::npos);
         expect_nothing_written(env);
       }},
      {"new key kept in the file when the store write fails",
       [](Env& env) { env.store.fail_writes(store_error(CredentialStoreFailure::kFailed)); },
       [](Env& env, const auto& key) {
         // A failed store write is tolerated as long as the file received the key.
         ASSERT_TRUE(key);
         EXPECT_EQ(read_bytes(env.key_file()), *key);
         EXPECT_EQ(env.store.size(), 0u);
       }},
      {"entry that can't be addressed",
       [](Env& env) { env.store.fail_reads(store_error(CredentialStoreFailure::kInvalidEntry)); },
       [](Env&, const auto& key) {
         ASSERT_FALSE(key);
         EXPECT_EQ(key.error().message(), "failed to create database key keyring entry");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.arrange(env);
    auto key = load_database_key(env.store, env.dir.path());
    // A failed ASSERT inside a check returns from that lambda only, so the remaining rows still
    // run.
    c.check(env, key);
  }
}

TEST(DatabaseKeyTest, NewKeyThatCanBeStoredNowhereFails) {
  TempDir dir;
  platform::InMemoryCredentialStore store;
  store.fail_writes(store_error(CredentialStoreFailure::kFailed));
  // The directory doesn't exist, so the file can't be written, and the store refuses writes as
  // well. Returning a key kept nowhere would leave its databases unreadable at the next start.
  auto key = load_database_key(store, dir / "not-created-yet");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "failed to persist database key to both keyring and fallback file");
}

TEST(DatabaseKeyTest, FallbackFileIsRewrittenOnlyWhenItsContentChanges) {
  TempDir dir;
  platform::InMemoryCredentialStore store;
  store.put(database_key_entry(), kHexKey);
  write_bytes(dir / ".db-key", kHexKey);
  ::chmod((dir / ".db-key").c_str(), 0644);
  struct stat before {};
  // The file already holds the right key but has mode 0644, so only its permissions need
  // correcting.
  ASSERT_EQ(::stat((dir / ".db-key").c_str(), &before), 0);

  ASSERT_EQ(testing::must(load_database_key(store, dir.path())), kHexKey);
  struct stat after {};
  ASSERT_EQ(::stat((dir / ".db-key").c_str(), &after), 0);
  // Writing a temporary file and renaming it over this one would give a different inode number.
  EXPECT_EQ(after.st_ino, before.st_ino);   // not replaced
  EXPECT_EQ(after.st_mode & 07777, 0600u);  // but narrowed
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DatabaseKeyTest, SecondStartFindsTheSameKey) {
  TempDir dir;
  platform::InMemoryCredentialStore store;
  const auto first = testing::must(load_database_key(store, dir.path()));
  EXPECT_EQ(testing::must(load_database_key(store, dir.path())), first);
  // With the entry gone, the third call can get the key only from the file, and it has to put it
  // back into the store.
  store.erase(database_key_entry());
  EXPECT_EQ(testing::must(load_database_key(store, dir.path())), first);
  EXPECT_EQ(store.get(database_key_entry()), first);
}

}  // namespace
}  // namespace signalyard::storage
