// A fake BRAIN platform with its catalogue endpoints and a client context whose session
// manager holds the account's credentials, so that the first call logs in by itself.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "fakes/fake_brain_catalogue.h"
#include "fakes/fake_brain_server.h"
#include "wqb/session/client.h"
#include "wqb/session/config.h"
#include "wqb/session/manager.h"

namespace signalyard::wqb::client::testing {

inline constexpr const char* kUsername = "ana@example.com";
inline constexpr const char* kPassword = "s3cret-pw";
inline constexpr const char* kUserId = "AB12345";

struct CatalogueBrain {
  fakes::FakeBrainServer brain;
  std::shared_ptr<fakes::FakeBrainCatalogue> catalogue = fakes::install_fake_brain_catalogue(brain);
  session::BrainClientContext context;

  CatalogueBrain() {
    brain.add_account({.username = kUsername, .password = kPassword, .user_id = kUserId});
    context.config = session::make_brain_api_config(brain.base_url(), brain.base_url());
    context.session_manager = std::make_shared<session::BrainSessionManager>();
    context.session_manager->state.credentials = session::BrainCredentials{kUsername, kPassword};
  }

  std::size_t logins() const { return brain.count("POST", "/authentication"); }
};

}  // namespace signalyard::wqb::client::testing
