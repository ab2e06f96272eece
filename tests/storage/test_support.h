// Helpers for tests that work on real SQLCipher files in temporary folders.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/sqlite.h"
#include "storage/storage_paths.h"
#include "storage/workspace_schema.h"

namespace signalyard::testing {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sy-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline constexpr const char* kTestDbKey =
    "5f4dcc3b5aa765d61d8327deb882cf995f4dcc3b5aa765d61d8327deb882cf99";

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Unwraps a result in a test; an error ends the test (GoogleTest reports the exception).
template <class T>
T must(common::Result<T> result) {
  if (!result) throw std::runtime_error("unexpected error: " + result.error().full_text());
  return std::move(*result);
}
inline void must(common::Status status) {
  if (!status) throw std::runtime_error("unexpected error: " + status.error().full_text());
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
    auto db = must(storage::open_encrypted_database(kTestDbKey, db_path));
    must(storage::apply_workspace_schema(db));
  }
  auto slot = must(paths.active_workspace->lock());
  slot.replace({user, db_path});
  return paths;
}

}  // namespace signalyard::testing
