// holvane-ipc: one RPC to a running holvaned, for tests, labs and people.
//
//   holvane-ipc [-socket path] [-ipc-key path] [-timeout seconds] <RPC> [field=value ...]
//
// Dials the daemon's IPC socket with the IPC key (the daemon's defaults
// unless told otherwise; $HOLVANE_DAEMON_SOCKET names the socket too),
// runs the RPC named by its method ("GetStatus", "EnrollDevice") with the
// request fields given, and prints the reply as one line of JSON (see
// rpc_call.h for both forms). Exit status: 0 on success; 1 when the dial or
// the RPC fails (the RPC layer's error on standard error); 2 for a bad
// option, RPC name or field; 3 when the reply's result is not ok (the
// daemon refused the command; the reply is still printed).
#include <stdlib.h>

#include <iostream>

#include "base/flags.h"
#include "base/json_writer.h"
#include "ipc/grpc_conn.h"
#include "ipc/key.h"
#include "ipc/paths.h"
#include "testsupport/ipc_client/rpc_call.h"

namespace {

using namespace holvane;

// The handshake of a daemon that answers at all takes a moment; one that
// does not is given up on after this.
constexpr auto kDialTimeout = std::chrono::seconds(10);

int fail(int status, const std::string& text) {
  std::cerr << "holvane-ipc: " << text << "\n";
  return status;
}

std::string defaultSocket() {
  const char* env = ::getenv("HOLVANE_DAEMON_SOCKET");
  return env != nullptr && *env != '\0' ? env : ipc::DefaultSocketPath();
}

int run(int argc, char** argv) {
  std::string socket, keyPath;
  int64_t timeoutSecs = 0;
  FlagSet flags("holvane-ipc");
  flags.String("socket", &socket, defaultSocket(), "the daemon's IPC socket");
  flags.String("ipc-key", &keyPath, ipc::DefaultKeyPath(), "the IPC key file");
  flags.Int("timeout", &timeoutSecs, 120, "seconds the RPC may take (0: no limit)", 0);
  flags.ParseOrExit(argc, argv);

  const auto& rest = flags.Rest();
  if (rest.empty()) {
    std::string names;
    for (const auto& n : testsupport::RPCNames()) names += " " + n;
    return fail(2, "an RPC name is required:" + names);
  }
  const auto* rpc = testsupport::FindRPC(rest[0]);
  if (rpc == nullptr) return fail(2, "no RPC named \"" + rest[0] + "\"");
  auto request = testsupport::BuildRequest(*rpc, std::vector<std::string>(rest.begin() + 1, rest.end()));
  if (!request) return fail(2, request.error().Text());

  auto key = ipc::LoadKey(keyPath);
  if (!key) return fail(1, key.error().Text());
  auto [dialCtx, cancel] = WithTimeout(Context::Background(), kDialTimeout);
  CancelOnExit cancelOnExit(cancel);
  auto channel = ipc::DialChannel(dialCtx, socket, *key);
  if (!channel) return fail(1, channel.error().Text());

  auto reply = testsupport::CallRPC(*channel, *rpc, **request, std::chrono::seconds(timeoutSecs));
  if (!reply) return fail(1, reply.error().Text());
  auto text = EncodeJson(testsupport::MessageJson(**reply), HtmlChars::kLiteral);
  if (!text) return fail(1, text.error().Text());
  std::cout << *text << "\n" << std::flush;
  return testsupport::ResultOK(**reply) ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
