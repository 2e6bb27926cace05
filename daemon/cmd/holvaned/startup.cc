#include "holvaned/startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/process_limits.h"
#include "base/text_forms.h"
#include "derp/nodekey.h"
#include "holvaned/constants.h"
#include "holvaned/daemon.h"
#include "holvaned/options.h"
#include "holvaned/route_scan.h"
#include "holvaned/runtime_logging.h"
#include "holvaned/services.h"
#include "ipc/grpc_conn.h"
#include "ipc/key.h"
#include "ipc/listener.h"
#include "ipc/paths.h"
#include "logging/process_log.h"
#include "tun/firewall.h"
#include "wg/keypair.h"

namespace holvane::daemon {

namespace {

using logging::Printf;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for the first interrupt or terminate and ends the process at once
// with status 0: running RPCs are not waited for, nothing is disconnected,
// and the kernel releases the tunnel, sockets and routes with the process.
void startShutdownTask() {
  std::thread([] {
    sigset_t set = stopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    logging::Print("Shutting down...");
    ::_exit(0);
  }).detach();
}

void warnAboutPoolRoutes() {
  auto findings = detectVPNSubnetConflicts();
  for (const auto& line : findings) {
    Printf("WARN: VPN pool 198.18.0.0/15 may conflict with existing route: {}", line);
  }
  if (!findings.empty()) {
    logging::Print(
        "WARN: tunnel will still come up (we install per-peer /32 routes only) but specific peer IPs may be "
        "unreachable if shadowed.");
  }
}

}  // namespace

int run(int argc, char** argv) {
  // Before the first thread: each new thread could make an arena of its own.
  (void)LimitMallocArenas(kMallocArenas);
  // The stop signals are blocked before any thread exists, so every thread
  // inherits the mask and only the shutdown task ever receives them.
  sigset_t stop = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A client that disconnects mid-write must not end the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  // From the first step on, not only once serving: a stop signal during
  // start-up (a slow file system, a key file that will not open) must end
  // the process as promptly as one while serving.
  startShutdownTask();

  Options opts = parseOptions(argc, argv);

  if (auto logged = configureRuntimeLogging("daemon", opts.logLevel, opts.logFormat, opts.logFile); !logged) {
    std::fprintf(stderr, "configure logging: %s\n", logged.error().Text().c_str());
    return 2;
  }

  // Every peer's direct path holds descriptors, and a library that cannot
  // make one ends the process: the whole hard limit is taken, and the
  // direct paths are sized by it at connect (budget.h).
  if (auto limit = RaiseDescriptorLimit()) Printf("descriptor limit: {}", *limit);

  std::string wgKeyPath = (std::filesystem::path(opts.stateDir) / "wg.key").string();
  auto keyPair = wg::LoadOrCreateKeyPair(wgKeyPath);
  if (!keyPair) {
    Printf("Load WireGuard key ({}): {}", wgKeyPath, keyPair.error());
    return 1;
  }
  Printf("VPN public key: {} (state: {})", keyPair->PublicKeyBase64(), wgKeyPath);

  std::string derpKeyPath = (std::filesystem::path(opts.stateDir) / "derp.key").string();
  auto derpKey = derp::LoadOrCreateNodeKey(derpKeyPath);
  if (!derpKey) {
    Printf("Load DERP node key ({}): {}", derpKeyPath, derpKey.error());
    return 1;
  }
  Printf("DERP node key: {} (state: {})", derp::NodeKeyText(derp::PublicOf(*derpKey)), derpKeyPath);

  Daemon d;
  d.controlURL = opts.controlURL;
  d.keyPair = std::make_shared<const wg::KeyPair>(*keyPair);
  d.stateDir = opts.stateDir;
  d.wgListenPort = opts.wgListenPort;
  d.wgEndpointHint = opts.wgEndpoint;
  d.derpKey = *derpKey;
  d.disableICE = opts.disableICE;
  d.allowLocalRelays = opts.allowLocalRelays;
  d.pacing = Pacing::SpedUp(opts.labSpeedup);

  auto ipcKey = ipc::LoadOrCreateKey(opts.ipcKey.empty() ? ipc::DefaultKeyPath() : opts.ipcKey);
  if (!ipcKey) {
    Printf("IPC listen: {}", ipcKey.error());
    return 1;
  }
  auto listener = ipc::ListenAuthenticatedForUID(opts.socket, *ipcKey, opts.ipcUID);
  if (!listener) {
    Printf("IPC listen: {}", listener.error());
    return 1;
  }

  // A daemon that died while connected took its tunnel with it but left
  // its firewall table; connect would replace it, but nothing should
  // stay of a connection that is gone.
  if (auto removed = tun::TunnelOnlyRule::RemoveLeftover(kTunName); !removed) {
    Printf("remove firewall table left by a stopped daemon: {}", removed.error());
  } else if (*removed) {
    Printf("removed the firewall table a stopped daemon left behind");
  }

  grpc::ServerBuilder builder;
  auto services = registerGRPCServices(builder, d);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();

  Printf("IPC socket: {}", opts.socket);
  Printf("Control plane: {}", opts.controlURL);
  if (opts.labSpeedup > 1) {
    Printf("lab pacing: mesh poll every {}, ICE retry every {}", FormatDuration(d.pacing.meshPoll),
           FormatDuration(d.pacing.iceRetryTick));
  }
  warnAboutPoolRoutes();

  logging::Print("Daemon ready. Waiting for IPC commands.");
  if (auto served = ipc::ServeGRPC(**listener, *server); !served) {
    Printf("IPC server error: {}", served.error());
  }
  return 0;
}

}  // namespace holvane::daemon
