/*
 * Reads and writes the Feishu settings as one JSON value in a single row of the encrypted
 * bootstrap database. Each load or save opens its own connection, and every database error goes
 * back to the caller. Saving trims and checks the texts, while loading returns them untouched,
 * which is why has_delivery_target trims again.
 */
#include "notifications/feishu_config.h"

#include <utility>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/unicode.h"
#include "storage/database.h"

namespace signalyard::notifications {

common::Result<FeishuNotificationConfig> load_feishu_notification_config(
    const storage::StoragePaths& paths) {
  auto db = storage::open_encrypted_database(*paths.db_key, paths.bootstrap_db_path);
  if (!db) return tl::unexpected(std::move(db).error());
  auto stmt = db->prepare("SELECT value FROM bootstrap_meta WHERE key = ?1");
  if (!stmt) return tl::unexpected(std::move(stmt).error());
  if (auto st = stmt->bind(1, kFeishuConfigKey); !st) return tl::unexpected(st.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(std::move(row).error());
  // A step that succeeds without a row means nothing was saved yet, which is not an error. A row
  // that cannot be parsed is one, and does not fall back to the defaults.
  if (!*row) return FeishuNotificationConfig{};
  auto text = stmt->text(0);
  if (!text) return tl::unexpected(std::move(text).error());
  return common::json::read_text<FeishuNotificationConfig>(*text);
}

std::string serialize_feishu_notification_config(const FeishuNotificationConfig& config) {
  return common::json::write(config);
}

common::Status save_feishu_notification_config(const storage::StoragePaths& paths,
                                               FeishuNotificationConfigInput input) {
  FeishuNotificationConfig config{std::string(common::trim_white_space(input.webhook_url)),
                                  std::string(common::trim_white_space(input.secret)),
                                  input.event_settings};
  // Both checks come before the database is opened. They see the trimmed texts, so an address of
  // blanks only is refused as empty.
  if (config.webhook_url.empty()) return common::fail(kEmptyWebhookUrlMessage);
  if (config.secret.empty()) return common::fail(kEmptySecretMessage);
  const std::string text = serialize_feishu_notification_config(config);

  auto db = storage::open_encrypted_database(*paths.db_key, paths.bootstrap_db_path);
  if (!db) return tl::unexpected(std::move(db).error());
  // The first save inserts the row; later ones hit the key conflict and replace its value, with
  // `excluded.value` being the new text.
  auto stmt = db->prepare(
      "INSERT INTO bootstrap_meta (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return tl::unexpected(std::move(stmt).error());
  if (auto st = stmt->bind_all(kFeishuConfigKey, text); !st) return st;
  return stmt->run();
}

bool has_delivery_target(const FeishuNotificationConfig& config) {
  return !common::trim_white_space(config.webhook_url).empty() &&
         !common::trim_white_space(config.secret).empty();
}

}  // namespace signalyard::notifications
