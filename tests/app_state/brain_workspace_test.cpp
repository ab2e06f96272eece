/*
 * Drives the workspace guard through its outcomes in order: no session, a session without a
 * workspace user, and then workspace users that do or do not match the session's. The fixture
 * joins a fake server, a manual clock and an application state, so a session installed by the
 * login helper is the one the guard finds through the state.
 */
#include "app_state/brain_workspace.h"

#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "support/brain_session.h"
#include "wqb/session/manager.h"

namespace signalyard::app_state {
namespace {

using testing::kPassword;
using testing::kUsername;
using wqb::session::BrainClientContext;
using wqb::session::BrainSession;
using wqb::session::install_brain_session;
using wqb::session::login_brain;

class WorkspaceGuardTest : public ::testing::Test {
 protected:
  // The state borrows the context's own config and session manager, so a sign-in made through the
  // context is visible to the guard, which is given only the state.
  void SetUp() override {
    brain.add_account(testing::standard_account());
    state.brain_api_config = context.config;
    state.brain_session_manager = context.session_manager;
  }

  // Signs in with the standard account and installs the session, as a login command would.
  void sign_in() {
    auto outcome = login_brain(*context.session_manager, context.config, {kUsername, kPassword});
    // A fatal assertion returns from this helper only; the calling test carries on.
    ASSERT_TRUE(outcome) << outcome.error().message();
    // std::get throws if the login ended in a different alternative of the variant.
    install_brain_session(*context.session_manager,
                          std::get<std::shared_ptr<const BrainSession>>(*outcome));
  }

  // The server and the clock are declared before the context because the context is built from
  // them, and members are initialised in declaration order.
  fakes::FakeBrainServer brain;
  testing::ManualClock clock;
  BrainClientContext context = testing::context_for(brain, clock);
  AppState state;
};

TEST_F(WorkspaceGuardTest, GuardComparesTheWorkspaceUserWithTheSessionUser) {
  auto refused = require_brain_workspace(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "missing Brain credentials for automatic refresh");

  sign_in();  // user AB12345
  auto not_ready = require_brain_workspace(state);
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().message(), kWorkspaceNotReadyText);

  struct Case {
    const char* workspace_user;
    bool passes;
  };
  // Compared untrimmed: surrounding white space makes another id.
  for (const Case& c : {Case{"AB12345", true}, Case{"ab12345", true}, Case{"AB1234", false},
                        Case{"AB123456", false}, Case{"XB12345", false}, Case{" AB12345", false},
                        Case{"AB12345\t", false}, Case{"ab12345 ", false}}) {
    // Case is ignored but length is not: ab12345 passes, while AB1234 and AB123456, a prefix and
    // an extension of the id, are refused.
    state.workspace_user_id->set(c.workspace_user);
    auto guard = require_brain_workspace(state);
    EXPECT_EQ(guard.has_value(), c.passes) << c.workspace_user;
    if (guard) {
      EXPECT_EQ(guard->config, context.config);
      EXPECT_EQ(guard->session_manager, context.session_manager);
    } else {
      EXPECT_EQ(guard.error().message(), kWorkspaceMismatchText);
    }
  }
}

}  // namespace
}  // namespace signalyard::app_state
