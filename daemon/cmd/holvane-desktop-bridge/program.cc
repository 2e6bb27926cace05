#include "holvane-desktop-bridge/program.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/flags.h"
#include "holvane-desktop-bridge/bridge.h"
#include "holvane-desktop-bridge/errors.h"
#include "holvane-desktop-bridge/handle.h"
#include "holvane-desktop-bridge/line_loop.h"

namespace holvane::bridge {

namespace {

// -once: the option's text as one request, answered on the main thread.
[[noreturn]] void runOnce(Bridge& b, const std::string& text, ResponseWriter& out) {
  auto req = ParseRequest(text);
  if (!req) {
    out.reply(errorResponse("", kErrInvalidRequest));
    ::_exit(2);
  }
  out.reply(handle(b, *req));
  ::_exit(0);
}

}  // namespace

void run(int argc, char** argv) {
  std::string once;
  FlagSet flags(argc > 0 ? argv[0] : "holvane-desktop-bridge");
  flags.String("once", &once, "", "execute one JSON request and exit");
  flags.ParseOrExit(argc, argv);

  // A reader that goes away must not end the process: writes then fail
  // with EPIPE, which the response writer ignores.
  ::signal(SIGPIPE, SIG_IGN);

  // Built before any thread starts (it sets up libcurl).
  std::unique_ptr<Bridge> b = NewBridge();
  ResponseWriter out(STDOUT_FILENO);
  if (!once.empty()) runOnce(*b, once, out);
  serveLines(*b, STDIN_FILENO, out);
  ::_exit(0);
}

}  // namespace holvane::bridge
