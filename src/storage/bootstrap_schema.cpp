/*
 * Holds the SQL that sets up the bootstrap database and runs it as one script on the caller's
 * connection.
 */
#include "storage/bootstrap_schema.h"

namespace signalyard::storage {
namespace {

// CREATE TABLE IF NOT EXISTS skips a table that is already there, so a column added here does not
// reach existing databases. WAL mode stays in the database file, while foreign_keys holds for this
// connection only.
constexpr const char* kBootstrapSchema = R"SQL(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS brain_users (
  brain_user_id TEXT PRIMARY KEY,
  email TEXT,
  telephone TEXT,
  first_name TEXT,
  last_name TEXT,
  full_name TEXT,
  gender TEXT,
  date_created TEXT,
  date_verified TEXT,
  date_approved TEXT,
  verified INTEGER NOT NULL,
  approved INTEGER NOT NULL,
  address_country TEXT,
  education_university TEXT,
  campaign TEXT,
  campaign_source TEXT,
  campaign_medium TEXT,
  campaign_term TEXT,
  campaign_content TEXT,
  genius_level TEXT,
  permissions_json TEXT NOT NULL,
  token_expiry_seconds REAL NOT NULL,
  has_saved_credentials INTEGER NOT NULL DEFAULT 0,
  saved_credentials_payload TEXT,
  last_verified_at TEXT,
  last_authenticated_at TEXT NOT NULL,
  last_synced_at TEXT NOT NULL,
  raw_auth_json TEXT NOT NULL,
  raw_profile_json TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS bootstrap_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)SQL";

}  // namespace

common::Status apply_bootstrap_schema(Connection& connection) {
  return connection.execute(kBootstrapSchema);
}

}  // namespace signalyard::storage
