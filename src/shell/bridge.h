// The command bridge between the page and the program: the script the shell injects into the
// main window's top frame, and the message formats it exchanges with the shell.
//
// Page side (window.__SIGNALYARD__, wrapped later by ui/src/bridge):
//   invoke(name, args) -> Promise      resolves with the JSON result, rejects with the error
//                                      {kind, message} (or a command's error object plus kind)
//   listen(event, handler) -> unlisten  handler({event, payload}) for every emitted event
//   new Channel(); channel.onmessage    a per-call channel passed as an argument value
//   app.getVersion() -> Promise<string>
//   opener.openUrl(url) -> Promise      http, https, mailto and tel only
//
// Every message carries a per-process key that only the injected script knows, so frames and
// pages other than our own main frame cannot call commands.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "common/error.h"
#include "shell/app_handle.h"

namespace signalyard::shell {

// The name of the script message handler (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kBridgeHandlerName = "signalyard";

// The script injected at document start into the top frame of a bridge window.
std::string bridge_script(std::string_view key, std::string_view version);

struct InvokeMessage {
  std::string page;        // the sending document's name for its calls
  std::uint64_t call = 0;  // the call's number in that document
  std::string command;
  nlohmann::json args;
  // An argument the page sent that can't be read (see Invocation).
  std::optional<UnreadableArgument> unreadable_argument;
};
struct OpenUrlMessage {
  std::string url;
};
using BridgeMessage = std::variant<InvokeMessage, OpenUrlMessage>;

// Reads one message posted by the page. Fails when it is not ours: not JSON, a wrong key, an
// unknown kind, or a missing field. The arguments of an invocation arrive as JSON text of
// their own ("args"); an argument that can't be read is marked, not failed.
common::Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view key);

// The word the page receives for each error kind (the rejection's `kind`). The page's own list
// (ui/src/lib/commandError.js) is checked against this table by its tests; a new kind is one
// line here and one there.
struct PageErrorKind {
  common::ErrorKind kind;
  std::string_view word;
};
inline constexpr PageErrorKind kPageErrorKinds[] = {
    {common::ErrorKind::kOther, "other"},
    {common::ErrorKind::kTransport, "transport"},
    {common::ErrorKind::kTimeout, "timeout"},
    {common::ErrorKind::kRateLimited, "rate_limited"},
    {common::ErrorKind::kServerError, "server_error"},
    {common::ErrorKind::kRejected, "rejected"},
    {common::ErrorKind::kFaceCheck, "face_check"},
    {common::ErrorKind::kOtherUser, "other_user"},
    {common::ErrorKind::kInvalidInput, "invalid_input"},
    {common::ErrorKind::kNotFound, "not_found"},
    {common::ErrorKind::kAborted, "aborted"},
    {common::ErrorKind::kBusy, "busy"},
};

// The page's word for `kind` ("other" for a kind the table lacks).
std::string_view page_error_kind(common::ErrorKind kind);

// The reply text the page's invoke() receives: {"ok": result}, or {"err": {"kind", "message"}},
// or for a rejection that carries an error object {"err": object} with "kind" added among its
// sorted keys.
std::string format_reply(const Reply& out);

// The answer to the page's message for a call that had not ended when its message was
// handled; the reply text reaches the page later through reply_delivery_script.
inline constexpr std::string_view kLaterReply = R"({"later":true})";

// Scripts the shell evaluates in the page to deliver an event or a channel message.
std::string event_delivery_script(std::string_view event, const nlohmann::ordered_json& payload);
std::string channel_delivery_script(std::uint64_t channel, const nlohmann::ordered_json& message);
// Settles call `call` of document `page` with `reply` (a format_reply text).
std::string reply_delivery_script(std::string_view page, std::uint64_t call,
                                  std::string_view reply);

// Where a navigation of a page may go.
enum class NavigationVerdict {
  Allow,     // our own scheme
  External,  // refused in the window; handed to the system's handler
  Refuse,    // refused
};
NavigationVerdict judge_navigation(std::string_view uri);

// True for the link schemes the system handler may open: http, https, mailto and tel.
bool is_external_link(std::string_view uri);

// A fresh random key (32 hex digits).
std::string make_bridge_key();

}  // namespace signalyard::shell
