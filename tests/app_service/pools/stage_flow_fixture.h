// A workspace on a real SQLCipher file and a fake BRAIN platform with data fields, for the
// pool builder and stage flow command tests.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app_service/pools/expression_pool.h"
#include "fakes/fake_brain_catalogue.h"
#include "fakes/fake_brain_server.h"
#include "support/database.h"
#include "support/temp_dir.h"
#include "wqb/session/client.h"
#include "wqb/session/config.h"
#include "wqb/session/manager.h"

namespace signalyard::testing {

// The fake platform's account and the credentials in context() both use these constants, so the
// login matches.
inline constexpr const char* kFlowUsername = "ana@example.com";
inline constexpr const char* kFlowPassword = "s3cret-pw";
inline constexpr const char* kFlowUserId = "AB12345";

// A fake platform with one account and a data-field catalogue. The server is declared first
// because the catalogue is installed on it during construction.
struct FlowBrain {
  fakes::FakeBrainServer brain;
  std::shared_ptr<fakes::FakeBrainCatalogue> catalogue = fakes::install_fake_brain_catalogue(brain);

  FlowBrain() {
    brain.add_account(
        {.username = kFlowUsername, .password = kFlowPassword, .user_id = kFlowUserId});
  }

  // Each call makes a new session manager that holds credentials but no login, so two contexts
  // share the platform and not a session.
  wqb::session::BrainClientContext context() const {
    wqb::session::BrainClientContext c;
    c.config = wqb::session::make_brain_api_config(brain.base_url(), "https://web.example.test");
    c.session_manager = std::make_shared<wqb::session::BrainSessionManager>();
    c.session_manager->state.credentials =
        wqb::session::BrainCredentials{kFlowUsername, kFlowPassword};
    return c;
  }

  // `n` fields "f001"..., of the given type.
  void set_fields(std::size_t n, const std::string& type = "MATRIX") {
    std::vector<std::string> fields;
    for (std::size_t i = 1; i <= n; ++i) {
      // Numbers are padded to three digits: 1 gives f001 and 1000 gives f1000. The buffer has room
      // for fourteen digits after the letter.
      char id[16];
      std::snprintf(id, sizeof id, "f%03zu", i);
      fields.push_back(fakes::fake_data_field(id, type));
    }
    catalogue->set_data_fields(std::move(fields));
  }

  std::size_t field_requests() const { return brain.count("GET", "/data-fields"); }
};

// The data-field pause of the tests: none, unless stopped.
inline bool no_pause(std::stop_token stop, std::chrono::milliseconds) {
  // False tells the caller to stop; the requested duration is ignored so that tests do not wait.
  return !stop.stop_requested();
}

// Every row of `expressions` as "scope|seq|expression|decay|strategy|dataset", ordered.
inline std::vector<std::string> pool_rows(const storage::StoragePaths& paths) {
  auto db = must(storage::open_workspace_database(paths));
  // Joining each row into one text lets a test compare whole pools with a single equality. In
  // SQLite a NULL in any joined column would make the whole text NULL.
  return column_texts(db,
                      "SELECT scope_hash || '|' || sequence_no || '|' || expression || '|' || "
                      "decay || '|' || strategy_id || '|' || dataset_id FROM expressions "
                      "ORDER BY scope_hash, sequence_no");
}

inline std::size_t pool_row_count(const storage::StoragePaths& paths) {
  auto db = must(storage::open_workspace_database(paths));
  return static_cast<std::size_t>(query_int(db, "SELECT COUNT(1) FROM expressions"));
}

}  // namespace signalyard::testing
