// Helpers for tests that work on real SQLCipher files in temporary folders.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/sqlite.h"
#include "storage/storage_paths.h"
#include "storage/test_seams.h"
#include "storage/workspace_schema.h"
#include "support/temp_dir.h"

namespace signalyard::testing {

inline constexpr const char* kTestDbKey =
    "5f4dcc3b5aa765d61d8327deb882cf995f4dcc3b5aa765d61d8327deb882cf99";
// kTestDbKey's key for the test salt "signalyard-tests", derived once (SQLCipher 4's defaults:
// PBKDF2-HMAC-SHA512, 256,000 rounds) and kept here in SQLCipher's raw key form with the salt.
// A file created with it is an ordinary SQLCipher 4 file of the pass phrase kTestDbKey;
// DatabaseTest.TheTestRawKeyIsThePassPhrasesKeyForTheTestSalt checks that against a derivation.
inline constexpr const char* kTestDbRawKey =
    "x'223858c991ba2fe0a5d8f14b4d002fa91783b25eeb2b3f2557b2d3295d6fc0b1"
    "7369676e616c796172642d7465737473'";

// A new database file at `path` for the pass phrase kTestDbKey, made without a key derivation
// (each costs a few hundred milliseconds, and every test is a process of its own): it is
// created with kTestDbRawKey, and this process remembers that key for the test salt, so the
// code under test opens it with the pass phrase as it opens any file it has opened before.
// A new connection, never kept.
inline storage::Connection create_test_database(const std::filesystem::path& path) {
  static const bool remembered = storage::TEST_remember_derived_key(kTestDbKey, kTestDbRawKey);
  EXPECT_TRUE(remembered);
  return must(storage::open_keyed_connection(path, kTestDbRawKey));
}

// Runs the sqlcipher shell on `path` with `script` on standard input; returns its output.
inline std::string run_sqlcipher_shell(const std::filesystem::path& path, const std::string& script,
                                       int* status) {
  TempDir dir;
  const auto script_path = dir / "script.sql";
  write_bytes(script_path, script);
  const std::string command =
      "sqlcipher -batch '" + path.string() + "' < '" + script_path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[512];
  while (pipe != nullptr && ::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  *status = pipe != nullptr ? ::pclose(pipe) : -1;
  return out;
}

// Runs SQL without parameters on the connection, failing the test on error.
inline void exec(storage::Connection& db, const std::string& sql) { must(db.execute(sql)); }

// The text of every row's first column.
inline std::vector<std::string> column_texts(storage::Connection& db, const std::string& sql) {
  auto stmt = must(db.prepare(sql));
  std::vector<std::string> out;
  while (must(stmt.step())) out.push_back(stmt.is_null(0) ? "<null>" : must(stmt.text(0)));
  return out;
}

inline std::int64_t query_int(storage::Connection& db, const std::string& sql) {
  auto stmt = must(db.prepare(sql));
  EXPECT_TRUE(must(stmt.step()));
  return must(stmt.int64(0));
}

// Storage paths in `dir` with the test key, whose slot names `workspace` (created with the
// current schema when `apply_schema`).
inline storage::StoragePaths workspace_paths(const std::filesystem::path& dir,
                                             const std::string& user = "u1",
                                             bool apply_schema = true) {
  auto paths = storage::make_storage_paths(dir, kTestDbKey);
  const auto db_path = dir / storage::workspace_file_name(user);
  if (apply_schema) {
    // Not kept, as after the activation: the code under test opens connections of its own.
    auto db = create_test_database(db_path);
    must(storage::apply_workspace_schema(db));
  }
  auto slot = must(paths.active_workspace->lock());
  slot.replace({user, db_path});
  return paths;
}

}  // namespace signalyard::testing
