// The page's native transport, in the form the page's src/shell/transport.ts
// speaks: the page posts {command, args, token} to the script message handler
// "holvane" and gets {result} or {error} back as the promise's value; the
// shell's notifications arrive as the DOM event "holvane:shell" with detail
// {event, payload}.
//
// The handler is visible in every frame of the view, so the shell injects a
// launch token into the top frame only, and only while it shows the
// application's own origin; a message without that token, or one that
// arrives while the view shows anything but the application's page, is
// refused with its command named. Admitted messages go to the command table
// (the gate: commands.h).
//
// WebKit turns every reply value into the page's value in a JavaScript
// context of its own, whatever context the value was made in: the one it
// makes incoming messages' values in, which it drops ten seconds after its
// last use and makes anew at the next. A value made in another context
// must not reach it: each such context has a virtual machine of its own,
// JavaScriptCore leaves exchanging values between them undefined, and the
// window died in its collector once the value's own machine had gone (with
// the last reference to it, inside the answer's delivery). Since an answer may come thirty seconds after its message,
// nothing of the message's context is kept for it: each answer first runs
// a script in the page, whose result is a value in WebKit's context of that
// moment, and makes its own value in that result's context. Notifications
// take the same way to the page, so those that belong to a command still
// come before its answer.
#pragma once

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "shell/commands.h"
#include "shell/origin.h"

namespace holvane::desktop {

// 128 random bits as hex, made once per launch.
std::string NewLaunchToken();

// The checks on one posted message before its command runs: the message
// shape, the token, the arguments. On success `command` and `args` are set;
// otherwise the text is the refusal to answer with.
struct ShellMessage {
  std::string command;
  nlohmann::json args;
};
std::variant<ShellMessage, std::string> CheckShellMessage(const nlohmann::json& message, std::string_view token);

class Transport {
 public:
  // Installs the token script and the message handler on `manager`.
  Transport(WebKitUserContentManager* manager, const PageOrigins& origins, const CommandTable& commands);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The view the notifications and answers go to; set once it exists. It
  // is dropped here when the view goes (the window closing): what comes
  // after that has no page to reach.
  void SetView(WebKitWebView* view);

  // Sends one notification to the page (main thread).
  void Notify(std::string_view event, const nlohmann::json& payload);

 private:
  static gboolean onMessage(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self);
  // Hands one answer's wire text to the page (main thread); takes over
  // the caller's reference to `reply`.
  void answer(WebKitScriptMessageReply* reply, std::string wire);

  const PageOrigins& origins_;
  const CommandTable& commands_;
  std::string token_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace holvane::desktop
