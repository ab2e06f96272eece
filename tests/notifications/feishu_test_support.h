// Shared pieces of the Feishu tests: an installation's storage paths with a real bootstrap
// database, a settable clock, and settings written straight into the row.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/time.h"
#include "notifications/feishu_config.h"
#include "storage/bootstrap_schema.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace signalyard::testing {

// Secrets used by the Feishu tests; no log line may carry one.
inline constexpr const char* kFeishuSecret = "demo";
inline constexpr const char* kOtherFeishuSecret = "sec-0a9f-notify";

class FixedClock final : public common::Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point at) : at_(at) {}
  std::chrono::system_clock::time_point now_utc() const override { return at_; }
  std::chrono::steady_clock::time_point now_monotonic() const override {
    return std::chrono::steady_clock::now();
  }

 private:
  std::chrono::system_clock::time_point at_;
};

inline std::chrono::system_clock::time_point unix_time(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// A data folder with the bootstrap database and its schema, as start-up leaves it.
struct BootstrapInstallation {
  TempDir dir;
  storage::StoragePaths paths = storage::make_storage_paths(dir.path(), kTestDbKey);

  BootstrapInstallation() {
    auto db = create_test_database(paths.bootstrap_db_path);
    must(storage::apply_bootstrap_schema(db));
  }

  // The stored settings text, or none.
  std::optional<std::string> stored() const {
    auto db = must(storage::open_encrypted_database(kTestDbKey, paths.bootstrap_db_path));
    auto rows = column_texts(db, std::string("SELECT value FROM bootstrap_meta WHERE key = '") +
                                     notifications::kFeishuConfigKey + "'");
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }
  // Writes the settings text as it is, bypassing the save's checks.
  void store(const std::string& text) const {
    auto db = must(storage::open_encrypted_database(kTestDbKey, paths.bootstrap_db_path));
    auto stmt =
        must(db.prepare("INSERT OR REPLACE INTO bootstrap_meta (key, value) VALUES (?1, ?2)"));
    must(stmt.bind_all(notifications::kFeishuConfigKey, text));
    must(stmt.run());
  }
  void save(const std::string& url, const std::string& secret,
            notifications::FeishuNotificationEventSettings switches = {}) const {
    must(notifications::save_feishu_notification_config(paths, {url, secret, switches}));
  }
};

}  // namespace signalyard::testing
