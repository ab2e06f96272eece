#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "shell/shell_impl.h"

namespace signalyard::shell {

// One page call whose answer is still owed. Main thread only.
//
// WebKit hands the message handler a JavaScript value in the context it shares among the
// page's messages, their answers and script results, and drops that context once none of them
// came for ten seconds. An answer made in a dropped context breaks WebKit: it converts the
// answer in its current context, which keeps the answer's text registered after the dropped
// context has freed it, and tearing that current context down later reads the freed text.
// So nothing of the message is kept past the handler. A call that ends while its message is
// handled is answered through the message's own reply; every other call is answered "later"
// at once, and its result reaches the page by a script (as events and channel messages do),
// addressed to the document that made the call.
struct PageCall {
  std::string label;
  std::uint64_t document = 0;  // the window's document count when the call came
  std::string page;
  std::uint64_t call = 0;
  bool in_handler = true;
  bool answered = false;
  std::optional<std::string> early;  // the answer given while the message was handled
};

gboolean Shell::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer data) {
  auto* e = static_cast<WindowEntry*>(data);
  Impl* impl = e->impl;
  auto refuse = [reply](const char* why) {
    shell_log()->warn("command bridge refused a message: {}", why);
    webkit_script_message_reply_return_error_message(reply, "command bridge refused the call");
    return TRUE;
  };
  if (e->destroyed) return refuse("window is closing");
  const char* page = webkit_web_view_get_uri(e->view);
  if (page == nullptr || judge_navigation(page) != NavigationVerdict::Allow) {
    return refuse("the page is not the program's own");
  }
  if (!jsc_value_is_string(value)) return refuse("message is not text");
  gchar* message_text = jsc_value_to_string(value);
  auto message = parse_bridge_message(message_text ? message_text : "", impl->key);
  g_free(message_text);
  if (!message) return refuse(message.error().message().c_str());

  // Within the handler the message's context is WebKit's current one, kept alive by WebKit.
  auto answer_now = [reply, context = jsc_value_get_context(value)](const std::string& text) {
    JSCValue* answer = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
  };
  if (auto* open = std::get_if<OpenUrlMessage>(&*message)) {
    if (!is_external_link(open->url)) {
      answer_now(format_reply(
          tl::unexpected(std::string("only http, https, mailto and tel links can be opened"))));
    } else {
      impl->open_external(open->url);
      answer_now(format_reply(nlohmann::ordered_json(nullptr)));
    }
    return TRUE;
  }

  auto& invoke = std::get<InvokeMessage>(*message);
  auto call = std::make_shared<PageCall>();
  call->label = e->config.label;
  call->document = e->document;
  call->page = std::move(invoke.page);
  call->call = invoke.call;
  Invocation invocation;
  invocation.name = invoke.command;
  invocation.args = std::move(invoke.args);
  invocation.unreadable_argument = std::move(invoke.unreadable_argument);
  invocation.reply = [impl, call](Reply out) {
    auto reply_text = std::make_shared<std::string>(format_reply(out));
    impl->queue.run_on_main(
        [impl, call, reply_text] { impl->answer(*call, std::move(*reply_text)); });
  };
  const std::string label = e->config.label;
  invocation.open_channel = [impl, label](std::uint64_t id) -> std::shared_ptr<Channel> {
    struct PageChannel final : Channel {
      Impl* impl;
      std::string label;
      std::uint64_t id;
      PageChannel(Impl* i, std::string l, std::uint64_t c) : impl(i), label(std::move(l)), id(c) {}
      void send(const nlohmann::ordered_json& message) override {
        auto script = std::make_shared<std::string>(channel_delivery_script(id, message));
        impl->queue.post([impl = impl, label = label, script] {
          if (WindowEntry* w = impl->find(label)) impl->evaluate(w, *script);
        });
      }
    };
    return std::make_shared<PageChannel>(impl, label, id);
  };

  impl->dispatch(std::move(invocation));
  call->in_handler = false;
  answer_now(call->early ? *call->early : std::string(kLaterReply));
  return TRUE;
}

void Shell::Impl::dispatch(Invocation invocation) {
  if (!invoke_handler) {
    held_calls.push_back(std::move(invocation));
    return;
  }
  // The handler takes the call; an unknown name is answered here.
  auto reply = invocation.reply;
  const std::string name = invocation.name;
  if (!invoke_handler(std::move(invocation))) {
    reply(tl::unexpected(Rejection(fmt::format("command {} not found", name))));
  }
}

// Gives a page call its one answer: within its handler through the message's reply, later
// by a script into the document that made it (if the window still shows that document).
void Shell::Impl::answer(PageCall& call, std::string text) {
  if (call.answered) return;
  call.answered = true;
  if (call.in_handler) {
    call.early = std::move(text);
    return;
  }
  WindowEntry* w = find(call.label);
  if (w == nullptr || w->document != call.document) return;
  evaluate(w, reply_delivery_script(call.page, call.call, text));
}

void Shell::Impl::evaluate(WindowEntry* w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace signalyard::shell
