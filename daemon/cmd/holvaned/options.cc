#include "holvaned/options.h"

#include "base/build_settings.h"
#include "base/flags.h"
#include "ipc/paths.h"
#include "wg/keypair.h"

namespace holvane::daemon {

Options parseOptions(int argc, char** argv) {
  Options o;
  int64_t port = 0;
  FlagSet flags(argc > 0 ? argv[0] : "holvaned");
  flags.String("control-url", &o.controlURL, kDefaultControlURL, "Control plane URL");
  flags.String("socket", &o.socket, ipc::DefaultSocketPath(), "Unix socket path for IPC");
  flags.String("ipc-key", &o.ipcKey, "", "IPC HMAC key path (default: current user's config directory)");
  flags.Int("ipc-uid", &o.ipcUID, -1,
            "Only accept IPC from this UID and transfer socket ownership (macOS root helper)");
  flags.String("state-dir", &o.stateDir, wg::DefaultStateDir(),
               "Persistent state directory (WireGuard private key, etc.)");
  flags.String("log-level", &o.logLevel, "info", "Log level: debug, info, error");
  flags.String("log-format", &o.logFormat, "json", "Runtime log format: json or text");
  flags.String("log-file", &o.logFile, "", "Optional append-only runtime log file");
  // A port outside 16 bits is refused rather than cut to its low bits.
  flags.Int("wg-listen-port", &port, 0, "Pin WireGuard UDP listen port (0 = ephemeral; set for smoke/manual mesh)", 0,
            65535);
  flags.String("wg-endpoint", &o.wgEndpoint, "",
               "Public host:port hint for our wg endpoint sent to control on register (empty = none)");
  flags.Bool(
      "disable-ice", &o.disableICE, false,
      "Disable SignalDO/ICE direct path attempts; DERP remains available (diagnostic / constrained-network smoke)");
  // Relay URLs come from the control plane; without this, one on an address
  // of this host or its link is refused (derp/client.h).
  flags.Bool("allow-local-relays", &o.allowLocalRelays, false,
             "Allow DERP relays on this host's own addresses (loopback, its interfaces', the tunnel's), link-local, "
             "unspecified or multicast addresses (local labs and tests)");
  // Not in the option list: a lab's soak runs days of polls and path
  // changes in minutes with it; the program's users have no use for it.
  flags.Int("lab-speedup", &o.labSpeedup, 1, "Divide the mesh poll's and the ICE retry's periods (labs only)", 1,
            100000);
  flags.Hide("lab-speedup");
  flags.ParseOrExit(argc, argv);
  o.wgListenPort = static_cast<uint16_t>(port);
  return o;
}

}  // namespace holvane::daemon
