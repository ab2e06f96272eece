// What the BRAIN commands take from the application state: a copy of the BRAIN client context,
// and the workspace guard that every command working in the user's library passes first.
//
//   auto context = app_state::require_brain_workspace(state);
//   if (!context) return error_text(context.error());  // its message is the page's text
//   auto summary = wqb::client::fetch_challenge_leaderboard(*context);
#pragma once

#include <optional>

#include "app_state/app_state.h"
#include "common/error.h"
#include "wqb/session/client.h"
#include "wqb/session/pinned_call.h"

namespace signalyard::app_state {

inline constexpr const char* kWorkspaceNotReadyText =
    "当前 Brain 工作区还没有准备好，请先重新验证 Brain 账号";
inline constexpr const char* kWorkspaceMismatchText =
    "当前 Brain 工作区和登录账号不一致，请重新验证 Brain 账号";

// The client defaults and the one session holder of `state`.
wqb::session::BrainClientContext clone_brain_client_context(const AppState& state);

// An authorised session whose user owns the active workspace: the two ids are equal but for
// ASCII letter case, untrimmed. Returns the context; the error's message is the text for the
// page.
common::Result<wqb::session::BrainClientContext> require_brain_workspace(const AppState& state);

// The active workspace's user for pinned BRAIN calls (kWorkspaceMismatchText when another
// user's session answers); none when no workspace is active.
std::optional<wqb::session::PinnedUser> pinned_workspace_user(const AppState& state);

}  // namespace signalyard::app_state
