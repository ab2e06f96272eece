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
#include "storage/workspace_schema.h"
#include "support/temp_dir.h"

namespace signalyard::testing {

inline constexpr const char* kTestDbKey =
    "5f4dcc3b5aa765d61d8327deb882cf995f4dcc3b5aa765d61d8327deb882cf99";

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
    auto db = must(storage::open_encrypted_database(kTestDbKey, db_path));
    must(storage::apply_workspace_schema(db));
    // Closed, not kept, as the activation does: the next connection is then a new one, opened
    // on a file that has its salt, and derives the file's key once, here in the setup. A kept
    // connection would put that derivation (most of a second under the sanitizers) on the
    // first moment a test wants two connections at once, inside the race it is looking at.
    db.close();
  }
  auto slot = must(paths.active_workspace->lock());
  slot.replace({user, db_path});
  return paths;
}

}  // namespace signalyard::testing
