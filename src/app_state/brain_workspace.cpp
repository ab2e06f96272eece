#include "app_state/brain_workspace.h"

#include <optional>
#include <string>
#include <utility>

#include "common/ascii.h"

namespace signalyard::app_state {

wqb::session::BrainClientContext clone_brain_client_context(const AppState& state) {
  return wqb::session::BrainClientContext{state.brain_api_config, state.brain_session_manager};
}

common::Result<wqb::session::BrainClientContext> require_brain_workspace(const AppState& state) {
  wqb::session::BrainClientContext context = clone_brain_client_context(state);
  auto session = wqb::session::authorized_brain_session(context);
  if (!session) return tl::unexpected(session.error());
  const std::optional<std::string> workspace_user = state.workspace_user_id->get();
  if (!workspace_user) return common::fail(kWorkspaceNotReadyText);
  // Byte for byte but for ASCII case, white space included: an id of another length never
  // passes. (The pinned calls of long tasks trim; the guard does not.)
  if (!common::ascii_iequals((*session)->user_id, *workspace_user)) {
    return common::fail(common::ErrorKind::kOtherUser, kWorkspaceMismatchText);
  }
  return context;
}

std::optional<wqb::session::PinnedUser> pinned_workspace_user(const AppState& state) {
  std::optional<std::string> workspace_user = state.workspace_user_id->get();
  if (!workspace_user) return std::nullopt;
  return wqb::session::PinnedUser{.user_id = std::move(*workspace_user),
                                  .other_user_text = kWorkspaceMismatchText};
}

}  // namespace signalyard::app_state
