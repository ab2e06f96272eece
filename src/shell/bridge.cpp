/*
 * Holds the page half of the command bridge as a script template, and the native half as functions
 * that read the page's messages and build the texts sent back. bridge_script() fills the key into
 * the template; the page repeats it in each message, and parse_bridge_message() compares it before
 * looking at any other field. The page name and call number read there return through
 * reply_delivery_script(), which lets the page find the promise to settle. Separate functions sort
 * link and navigation targets by scheme and origin. No state is kept here between calls.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <random>

#include "common/ascii.h"
#include "shell/assets.h"

namespace signalyard::shell {
namespace {

// The page side of the bridge. @KEY@ and @VERSION@ are replaced by JSON strings.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__SIGNALYARD__')) return;
  const KEY = @KEY@;
  const VERSION = @VERSION@;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers ? handlers.@HANDLER@ : undefined;
  const post = handler ? handler.postMessage.bind(handler) : null;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = Object.prototype.hasOwnProperty;

  // A failure of the bridge itself, in the shape of a command's rejection.
  function bridgeError(e) {
    let message;
    if (typeof e === 'string') message = e;
    else if (e && typeof e.message === 'string') message = e.message;
    else message = String(e);
    return { kind: 'other', message: message };
  }

  // This document's own name for its calls: an answer meant for an earlier document of the
  // window (before a reload) never settles a call of this one.
  const PAGE = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16))
    .join('-');
  const calls = new Map();  // call number -> settle({ok} or {err})
  let nextCall = 1;

  // The message text is put together from JSON texts of primitive values, so the key never
  // sits on an object that page code could observe (a setter or toJSON on Object.prototype).
  // The shell answers the message itself when the call ended while it was handled; a call that
  // runs longer is answered "later" and settled by deliver.reply.
  function send(kind, members) {
    if (!post) return Promise.reject(bridgeError('command bridge unavailable'));
    const call = nextCall++;
    const text = '{"key":' + stringify(KEY) + ',"kind":' + stringify(kind) + ',"page":' +
      stringify(PAGE) + ',"call":' + call + members + '}';
    return new Promise((resolve, reject) => {
      calls.set(call, (r) => {
        calls.delete(call);
        if (hasOwn.call(r, 'err')) reject(r.err);
        else resolve(r.ok);
      });
      post(text).then(
        (reply) => {
          const r = parse(reply);
          const settle = calls.get(call);
          if (settle && !hasOwn.call(r, 'later')) settle(r);
        },
        (e) => {
          if (calls.delete(call)) reject(bridgeError(e));
        });
    });
  }

  const listeners = new Map();
  const channels = new Map();
  let nextChannelId = 1;

  class Channel {
    constructor(onmessage) {
      Object.defineProperty(this, 'id', { value: nextChannelId++, enumerable: true });
      this.onmessage = typeof onmessage === 'function' ? onmessage : null;
      channels.set(this.id, this);
    }
    toJSON() {
      return { __syChannel: this.id };
    }
  }

  function invoke(cmd, args) {
    if (args === undefined || args === null) args = {};
    let members;
    try {
      // The arguments travel as JSON text of their own, so that the shell can name an argument
      // it cannot read.
      const argsText = stringify(args);
      members = ',"cmd":' + stringify(String(cmd)) +
        (argsText === undefined ? '' : ',"args":' + stringify(argsText));
    } catch (e) {
      return Promise.reject(bridgeError(e));
    }
    return send('invoke', members);
  }

  function openUrl(url) {
    let members;
    try {
      members = ',"url":' + stringify(String(url));
    } catch (e) {
      return Promise.reject(bridgeError(e));
    }
    return send('open', members);
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen: handler must be a function');
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = (envelope) => handler(envelope);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  const deliver = Object.freeze({
    event(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const h of Array.from(set)) {
        try {
          h({ event: name, payload: payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
    reply(page, call, r) {
      const settle = page === PAGE ? calls.get(call) : undefined;
      if (settle) settle(r);
    },
    channel(id, message) {
      const c = channels.get(id);
      if (!c || typeof c.onmessage !== 'function') return;
      try {
        c.onmessage(message);
      } catch (e) {
        console.error(e);
      }
    },
  });

  const api = Object.freeze({
    invoke: invoke,
    listen: listen,
    Channel: Channel,
    app: Object.freeze({ getVersion: () => Promise.resolve(VERSION) }),
    opener: Object.freeze({ openUrl: openUrl }),
  });
  Object.defineProperty(window, '__SIGNALYARD_DELIVER__', { value: deliver });
  Object.defineProperty(window, '__SIGNALYARD__', { value: api });

  // Links that ask for a new window (target _blank, or Ctrl/Shift held) open in the system's
  // handler when their scheme is http, https, mailto or tel.
  const external = ['http:', 'https:', 'mailto:', 'tel:'];
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const start = e.target && e.target.closest ? e.target : null;
    const a = start ? start.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(a.href);
    } catch (err) {
      return;
    }
    if (!external.includes(url.protocol)) return;
    e.preventDefault();
    openUrl(url.href).catch(() => {});
  }, true);
})();
)JS";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty pattern matches at every position and the
// loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// The text before the first colon, unchecked and in its original case; empty when there is no
// colon, which matches none of the link schemes.
std::string_view scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  return uri.substr(0, colon);
}

// Finds the top-level key under which the arguments' JSON text stops being readable.
class ArgumentLocator final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Set when a top-level key is read and cleared when its value is complete, so after a failure it
  // holds the member being read, or nothing if the text broke between members.
  std::optional<std::string> argument;  // the top-level key the failure lies under
  std::string error;

  bool null() override { return value_done(); }
  bool boolean(bool) override { return value_done(); }
  bool number_integer(number_integer_t) override { return value_done(); }
  bool number_unsigned(number_unsigned_t) override { return value_done(); }
  bool number_float(number_float_t, const string_t&) override { return value_done(); }
  bool string(string_t&) override { return value_done(); }
  bool binary(binary_t&) override { return value_done(); }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) argument = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return value_done();
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return value_done();
  }
  // Returning false ends the parse at the first error, which leaves `argument` as it stood at that
  // point.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // A finished value of a top-level member: what fails next is not inside that argument.
  bool value_done() {
    // Depth 1 is a member's value just finished; depth 0 is the whole text's value, so trailing
    // text after the closing brace is not blamed on the last argument. Values deeper down leave
    // the outer key in place.
    if (depth_ <= 1) argument.reset();
    return true;
  }

  // Number of objects and arrays now open; 1 means directly inside the outermost one.
  int depth_ = 0;
};

// Reads the page's argument object. Text that is not valid Unicode (a string holding a lone
// surrogate, which JSON.stringify writes as an escape) can't become an argument: it is marked
// on the message, so that the call is refused naming that argument, rather than read lossily.
common::Status read_arguments(const std::string& text, InvokeMessage& invoke) {
  // With exceptions turned off, a parse failure yields a discarded value instead of a throw.
  invoke.args = nlohmann::json::parse(text, nullptr, false);
  if (!invoke.args.is_discarded()) return {};
  // The discarded value must not travel on with the message, so an empty object takes its place.
  // The text is then parsed a second time, on this failure path only, to learn where it broke.
  invoke.args = nlohmann::json::object();
  ArgumentLocator locator;
  nlohmann::json::sax_parse(text, &locator);
  // No key was open, as with text cut off after a comma ({"a":1,), so there is no argument to name
  // and the whole message fails.
  if (!locator.argument) return common::fail("bridge invocation arguments are not JSON");
  // Relies on the wording of the JSON library's error message; if that wording changed, the call
  // would still be refused, but with the more general reason.
  const bool surrogate = locator.error.find("surrogate") != std::string::npos;
  invoke.unreadable_argument = UnreadableArgument{
      *locator.argument, surrogate ? "the text holds a lone surrogate and is not valid Unicode"
                                   : "the value is not valid JSON"};
  return {};
}

}  // namespace

// JSON quoting makes the key and version complete JavaScript string literals, whatever quotes or
// backslashes they hold. Both must be valid UTF-8, because dump() throws otherwise. The handler
// name goes in bare after a dot, so it has to be a valid JavaScript identifier.
std::string bridge_script(std::string_view key, std::string_view version) {
  std::string script(kBridgeTemplate);
  replace_all(script, "@KEY@", nlohmann::json(std::string(key)).dump());
  replace_all(script, "@VERSION@", nlohmann::json(std::string(version)).dump());
  replace_all(script, "@HANDLER@", kBridgeHandlerName);
  return script;
}

common::Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view key) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return common::fail("bridge message is not a JSON object");
  }
  const auto k = message.find("key");
  // The type test has to come before get_ref(), which throws when the value is not a string.
  if (k == message.end() || !k->is_string() || k->get_ref<const std::string&>() != key) {
    return common::fail("bridge message has no valid key");
  }
  const auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) {
    return common::fail("bridge message has no kind");
  }
  if (*kind == "invoke") {
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
      return common::fail("bridge invocation has no command name");
    }
    const auto page = message.find("page");
    const auto call = message.find("call");
    // The parser stores whole numbers from zero up as unsigned, so -1 and 1.5 are turned down
    // here. The page counts its calls from 1.
    if (page == message.end() || !page->is_string() || call == message.end() ||
        !call->is_number_unsigned()) {
      return common::fail("bridge invocation has no call number");
    }
    InvokeMessage invoke{page->get<std::string>(), call->get<std::uint64_t>(),
                         cmd->get<std::string>(), nlohmann::json::object(), std::nullopt};
    // The page leaves "args" out when its arguments have no JSON form, for instance a function;
    // the call then runs with the empty object set above.
    if (const auto args = message.find("args"); args != message.end()) {
      if (!args->is_string()) return common::fail("bridge invocation has malformed arguments");
      // Fails only when no single argument can be blamed. Otherwise the message is still returned,
      // with unreadable_argument set, so the caller has to look at that field before using args.
      if (auto st = read_arguments(args->get_ref<const std::string&>(), invoke); !st) {
        return tl::unexpected(st.error());
      }
    }
    return invoke;
  }
  if (*kind == "open") {
    const auto url = message.find("url");
    if (url == message.end() || !url->is_string()) {
      return common::fail("bridge open request has no URL");
    }
    return OpenUrlMessage{url->get<std::string>()};
  }
  return common::fail("bridge message has an unknown kind");
}

std::string_view page_error_kind(common::ErrorKind kind) {
  for (const auto& entry : kPageErrorKinds) {
    if (entry.kind == kind) return entry.word;
  }
  return "other";
}

// Success gives {"ok":value}, where a null result still has its "ok" member. A plain rejection
// "late" of kind kTimeout gives {"err":{"kind":"timeout","message":"late"}}. The page tells the
// two apart by whether "err" is present, so a reply must never hold both.
std::string format_reply(const Reply& out) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  if (out) {
    reply["ok"] = *out;
  } else {
    const Rejection& rejection = out.error();
    // A sorted object, so the error object's keys stay in ascending order with the kind added.
    nlohmann::json err =
        rejection.object && rejection.object->is_object()
            ? *rejection.object
            : nlohmann::json{{"message", static_cast<const std::string&>(rejection)}};
    // Overwrites a "kind" the command's own error object may already carry, so the page sees only
    // words from the shared table. `err` is a copy, and the rejection itself stays unchanged.
    err["kind"] = std::string(page_error_kind(rejection.kind));
    reply["err"] = nlohmann::ordered_json(err);
  }
  // Invalid UTF-8 in a result is replaced by U+FFFD; the default handler would throw, and the
  // page's promise would get no reply text.
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// JSON text stands in the script as a JavaScript expression, so the page receives a ready value:
// "tick" with {"n":1} ends in .event("tick",{"n":1}). The && makes the script do nothing in a
// document that has no bridge.
std::string event_delivery_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return fmt::format(
      "window.__SIGNALYARD_DELIVER__&&window.__SIGNALYARD_DELIVER__.event({},{});",
      nlohmann::json(std::string(event))
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// `channel` is the id the page's Channel object gave itself and sent as __syChannel; the page
// drops a message for an id it does not know.
std::string channel_delivery_script(std::uint64_t channel, const nlohmann::ordered_json& message) {
  return fmt::format(
      "window.__SIGNALYARD_DELIVER__&&window.__SIGNALYARD_DELIVER__.channel({},{});", channel,
      message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// `reply` goes in unquoted, as an object literal, so it must already be complete JSON text. `page`
// is compared with the document's own name, and a mismatch is ignored there; call numbers alone
// would not do, since they start at 1 again in each document.
std::string reply_delivery_script(std::string_view page, std::uint64_t call,
                                  std::string_view reply) {
  return fmt::format(
      "window.__SIGNALYARD_DELIVER__&&window.__SIGNALYARD_DELIVER__.reply({},{},{});",
      nlohmann::json(std::string(page))
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      call, reply);
}

bool is_external_link(std::string_view uri) {
  const auto scheme = scheme_of(uri);
  for (std::string_view s : {"http", "https", "mailto", "tel"}) {
    if (common::ascii_iequals(scheme, s)) {
      // http(s) needs an authority ("https://host"); mailto/tel need something after ':'.
      if (s.starts_with("http")) return uri.substr(scheme.size()).starts_with("://");
      // The 1 stands for the colon: "mailto:" has 7 characters against 6 + 1 and is refused, while
      // "mailto:a" has 8 and passes.
      return uri.size() > scheme.size() + 1;
    }
  }
  return false;
}

NavigationVerdict judge_navigation(std::string_view uri) {
  if (uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/' ||
                                   uri[kOrigin.size()] == '?' || uri[kOrigin.size()] == '#')) {
    return NavigationVerdict::Allow;
  }
  if (is_external_link(uri)) return NavigationVerdict::External;
  return NavigationVerdict::Refuse;
}

std::string make_bridge_key() {
  std::array<unsigned char, 16> bytes{};
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  // A failed open and a short read both end up here, and the fallback then overwrites all 16
  // bytes, including those already read.
  if (!urandom.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string key;
  // Two digits per byte with the leading zero kept (5 becomes "05"), so 16 bytes always give 32
  // characters.
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

}  // namespace signalyard::shell
