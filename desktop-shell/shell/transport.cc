#include "shell/transport.h"

#include <sys/random.h>

#include <cerrno>
#include <memory>
#include <variant>

#include "base/encoding.h"
#include "base/json_writer.h"
#include "shell/constants.h"
#include "shell/main_thread.h"

namespace holvane::desktop {

namespace {

// The token's script: a property of the top frame's window that the page's
// transport reads; it can be neither changed nor removed.
std::string tokenScript(const std::string& token) {
  std::string name;
  AppendJsonString(name, kTokenProperty);
  std::string value;
  AppendJsonString(value, token);
  return "Object.defineProperty(window, " + name + ", {value: " + value +
         ", writable: false, enumerable: false, configurable: false});";
}

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// One answer on its way to the page: the reply it is owed (a reference of
// its own) and its wire text.
struct Answer {
  WebKitScriptMessageReply* reply;
  std::string wire;
};

// The probe's result is a value in WebKit's reply context of this moment;
// the answer's value is made in that context and handed over in the same
// main-loop turn, before WebKit can drop the context. A probe fails when
// the page it ran in is gone (reloaded, or its web process ended), and
// with it the call: the reply is let go unanswered (WebKit then answers
// undefined, should anything still wait).
void answerInProbeContext(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  GError* error = nullptr;
  JSCValue* probe = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (probe != nullptr) {
    JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(probe), answer->wire.c_str());
    webkit_script_message_reply_return_value(answer->reply, value);
    g_object_unref(value);
    g_object_unref(probe);
  }
  g_clear_error(&error);
  webkit_script_message_reply_unref(answer->reply);
}

}  // namespace

std::string NewLaunchToken() {
  uint8_t bytes[kTokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // The kernel's random source does not fail once it is ready (it
    // waits until then); without it nothing here can be kept safe.
    if (n <= 0) abort();
    got += static_cast<size_t>(n);
  }
  return HexEncode(std::span<const uint8_t>(bytes, sizeof bytes));
}

std::variant<ShellMessage, std::string> CheckShellMessage(const nlohmann::json& message, std::string_view token) {
  if (!message.is_object()) return std::string("malformed shell message");
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) return std::string("malformed shell message");
  ShellMessage checked{command->get<std::string>(), nlohmann::json::object()};
  auto sent = message.find("token");
  if (sent == message.end() || !sent->is_string() || !sameText(sent->get_ref<const std::string&>(), token)) {
    return NotAllowed(checked.command) + " outside the application's page";
  }
  auto args = message.find("args");
  if (args != message.end() && !args->is_null()) {
    if (!args->is_object()) return "invalid arguments for " + checked.command;
    checked.args = *args;
  }
  return checked;
}

Transport::Transport(WebKitUserContentManager* manager, const PageOrigins& origins, const CommandTable& commands)
    : origins_(origins), commands_(commands), token_(NewLaunchToken()) {
  std::vector<std::string> patterns = origins.Patterns();
  std::vector<const char*> allow;
  for (const auto& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  WebKitUserScript* script = webkit_user_script_new(tokenScript(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  std::string signal = "script-message-with-reply-received::" + std::string(kMessageHandlerName);
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, std::string(kMessageHandlerName).c_str(), nullptr);
}

gboolean Transport::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  auto* self = static_cast<Transport*>(data);
  webkit_script_message_reply_ref(reply);
  // Sent once, on the main thread, whichever thread answers.
  auto send = [self, reply](std::string wire) {
    RunOnMain([self, reply, wire = std::move(wire)]() mutable { self->answer(reply, std::move(wire)); });
  };

  char* text = jsc_value_to_json(value, 0);
  nlohmann::json message = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  auto checked = CheckShellMessage(message, self->token_);
  if (auto* refusal = std::get_if<std::string>(&checked)) {
    Reply(std::string(), send).Error(*refusal);
    return TRUE;
  }
  auto& ok = std::get<ShellMessage>(checked);
  // The token already comes only from the page's own top frame; the view's
  // address is checked as well, so nothing but that page is ever served.
  const char* shown = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
  if (shown == nullptr || !self->origins_.Admits(shown)) {
    Reply(ok.command, send).Error(NotAllowed(ok.command) + " outside the application's page");
    return TRUE;
  }
  self->commands_.Dispatch(ok.command, ok.args, Reply(ok.command, send));
  return TRUE;
}

void Transport::SetView(WebKitWebView* view) {
  view_ = view;
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

void Transport::answer(WebKitScriptMessageReply* reply, std::string wire) {
  if (view_ == nullptr) {
    webkit_script_message_reply_unref(reply);
    return;
  }
  webkit_web_view_evaluate_javascript(view_, kReplyContextProbe.data(), static_cast<gssize>(kReplyContextProbe.size()),
                                      nullptr, nullptr, nullptr, answerInProbeContext,
                                      new Answer{reply, std::move(wire)});
}

void Transport::Notify(std::string_view event, const nlohmann::json& payload) {
  if (view_ == nullptr) return;
  // The writer escapes < > & and U+2028/2029, so the text is safe inside
  // a script.
  auto detail = EncodeJson(nlohmann::json{{"event", std::string(event)}, {"payload", payload}});
  if (!detail) return;
  std::string name;
  AppendJsonString(name, kNotificationEventName);
  std::string script = "window.dispatchEvent(new CustomEvent(" + name + ", {detail: " + *detail + "}));";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace holvane::desktop
