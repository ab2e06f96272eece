// Application state signed in to a sync fixture's fake platform, for the alpha commands' tests.
#pragma once

#include <chrono>

#include "app_service/sync/alpha_sync_fixture.h"
#include "app_state/app_state.h"

namespace signalyard::testing {

// Application state signed in to the fixture's platform (saved credentials: the first call
// logs in by itself) with its workspace ready and the sync's pauses at zero.
inline void sign_in(app_state::AppState& state, const SyncFixture& sync) {
  state.brain_api_config =
      wqb::session::make_brain_api_config(sync.brain.base_url(), "https://web.example.test");
  state.brain_session_manager->state.credentials =
      wqb::session::BrainCredentials{kSyncUsername, kSyncPassword};
  state.storage = sync.paths;
  state.workspace_user_id->set(kSyncUserId);
  state.alpha_sync_pacing = {std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                             std::chrono::milliseconds(0)};
}

}  // namespace signalyard::testing
