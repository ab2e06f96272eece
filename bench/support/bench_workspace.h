// The encrypted workspace the storage-backed benchmarks run on: a fresh temporary folder with
// one workspace file in it, created with the workspace schema and removed with the folder.
//
//   bench::BenchWorkspace ws("pnl", "bench");  // sy-bench-pnl-XXXXXX/workspace-bench-encrypted.db
//   must(ws.paths.active_workspace->lock()).replace({"bench", ws.db_path});
//   ... every operation on ws.paths ...
//
// Making the workspace active is left to each benchmark, since some write first rows before.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "storage/database.h"
#include "storage/storage_paths.h"
#include "storage/test_seams.h"
#include "storage/workspace_schema.h"
#include "support/bench_support.h"

namespace signalyard::bench {

// The database key of every benchmark workspace: a fixed test key that guards nothing.
inline constexpr const char* kKey =
    "0b5e1f0c7d3a49e28f6a1c2b3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";

// A fresh folder "sy-bench-<name>-XXXXXX" below the system's temporary folder, removed with
// everything in it when this goes out of scope. A benchmark that ends through die() leaves it.
class BenchFolder {
 public:
  explicit BenchFolder(const std::string& name) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("sy-bench-" + name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot create the folder " + pattern);
    path_ = pattern;
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// kKey's key for the salt "signalyard-bench" (SQLCipher 4's PBKDF2-HMAC-SHA512, 256,000
// rounds), in SQLCipher's raw key form with the salt.
inline constexpr const char* kSmokeRawKey =
    "x'78491f5f0dec0cc3d4b909f6f1ee3ae420b8fdff675730415abcf87f5f908d13"
    "7369676e616c796172642d62656e6368'";

// Creates `user`'s workspace file in `dir` with the workspace schema (closed again) and returns
// its path. A measurement creates it with the pass phrase, as the program does; the smoke run,
// whose figures say nothing, creates it with kSmokeRawKey and hands that key over for kKey
// (storage::TEST_remember_derived_key), so that it pays no key derivation per workspace.
inline std::filesystem::path create_workspace_file(const std::filesystem::path& dir,
                                                   const std::string& user) {
  auto db_path = dir / storage::workspace_file_name(user);
  if (smoke_run()) {
    static const bool remembered = storage::TEST_remember_derived_key(kKey, kSmokeRawKey);
    if (!remembered) die("the smoke run's workspace key was refused");
    auto db = must(storage::open_keyed_connection(db_path, kSmokeRawKey));
    must(storage::apply_workspace_schema(db));
    return db_path;
  }
  auto db = must(storage::open_encrypted_database(kKey, db_path));
  must(storage::apply_workspace_schema(db));
  return db_path;
}

// A fresh folder holding `user`'s workspace file, and storage paths rooted there with kKey and
// an empty active-workspace slot.
struct BenchWorkspace {
  BenchWorkspace(const std::string& name, const std::string& user)
      : folder(name),
        dir(folder.path()),
        paths(storage::make_storage_paths(dir, kKey)),
        db_path(create_workspace_file(dir, user)) {}

  BenchFolder folder;  // first member: made first, removed last
  std::filesystem::path dir;
  storage::StoragePaths paths;
  std::filesystem::path db_path;
};

}  // namespace signalyard::bench
