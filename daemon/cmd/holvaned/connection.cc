// Bringing the VPN up and down. connect registers the device and builds
// the connection's parts in order, each failing step undoing exactly what
// the steps before it made; it waits for the control plane with connMu
// released, and a disconnect meanwhile ends it. disconnect releases the
// parts and then waits, with connMu released, for the connection's tasks,
// which end on its context.
#include "holvaned/connection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "base/process_limits.h"
#include "base/text_forms.h"
#include "derp/nodekey.h"
#include "holvaned/budget.h"
#include "holvaned/constants.h"
#include "holvaned/daemon.h"
#include "holvaned/fake_ip_hint.h"
#include "holvaned/platform.h"
#include "ice/bind_stack.h"
#include "tun/linux_interface.h"

namespace holvane::daemon {

const Error kErrVPNAlreadyActive = Error::Named("VPN already active");
const Error kErrVPNNotActive = Error::Named("VPN is not active");
const Error kErrNoVPNAddresses = Error::Named("control plane returned no VPN addresses");

namespace {

// The computer's name for registration; empty when it cannot be read.
std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool isZero(const derp::NodePrivate& key) {
  return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

// "[198.18.0.2/32 fd7a::2/128]".
std::string prefixList(const std::vector<IpPrefix>& prefixes) {
  std::vector<std::string> texts;
  for (const auto& p : prefixes) texts.push_back(p.String());
  return fmt::format("[{}]", fmt::join(texts, " "));
}

// One registered address, parsed and held to the rules for our own.
Result<IpAddr> assignedAddress(const std::string& text, Result<void> (*allowed)(const IpAddr&),
                               const routing::HostRoutes& host) {
  auto a = IpAddr::Parse(text);
  if (!a) return Fail(a.error());
  if (auto ok = allowed(*a); !ok) return Fail(ok.error());
  if (auto ok = routing::CheckNotRoutedElsewhere(*a, host); !ok) return Fail(ok.error());
  return *a;
}

}  // namespace

Result<std::vector<IpPrefix>> parseAssignedPrefixes(const std::string& ip4, const std::string& ip6,
                                                    const routing::HostRoutes& host) {
  std::vector<IpPrefix> out;
  if (!ip4.empty()) {
    auto a = assignedAddress(ip4, routing::CheckOwnIP4, host);
    if (!a) return Fail(Error::Wrap(fmt::format("ip4 {}", Quote(ip4)), a.error()));
    out.emplace_back(*a, 32);
  }
  if (!ip6.empty()) {
    auto a = assignedAddress(ip6, routing::CheckOwnIP6, host);
    if (!a) return Fail(Error::Wrap(fmt::format("ip6 {}", Quote(ip6)), a.error()));
    out.emplace_back(*a, 128);
  }
  if (out.empty()) return Fail(kErrNoVPNAddresses);
  return out;
}

routing::SelfAddresses selfAddresses(const wg::Key& key, const std::string& ip4, const std::string& ip6,
                                     routing::HostRoutes host) {
  return {key, IpAddr::Parse(ip4).value_or(IpAddr()), IpAddr::Parse(ip6).value_or(IpAddr()), std::move(host)};
}

Result<routing::HostRoutes> Daemon::hostRoutesNow() const {
  auto routes = newHostRoutes ? newHostRoutes() : tun::ReadHostRoutes();
  if (!routes) return Fail(routes.error());
  return routing::HostRoutes{std::move(*routes), kTunName};
}

Result<routing::SelfAddresses> Daemon::selfAddressesNow(const std::string& ip4, const std::string& ip6) const {
  auto host = hostRoutesNow();
  if (!host) return Fail(host.error());
  return selfAddresses(keyPair->Public, ip4, ip6, std::move(*host));
}

tun::Factory Daemon::tunFactory() {
  if (newTun) return newTun;
  // Read under connMu by connect, which stored the managers just before.
  std::shared_ptr<derp::Manager> relays = derpMgr;
  std::shared_ptr<ice::Manager> ice = iceMgr;
  return [relays, ice](const std::string& name, const std::vector<IpPrefix>& addrs) {
    return tun::NewWithBind(name, addrs, ice::NewBindStack(relays, ice));
  };
}

Daemon::~Daemon() { disconnect(); }

Result<void> Daemon::connect(const Context& ctx) {
  // A second connect waits for the first one's outcome.
  std::lock_guard serial(connectMu);
  std::unique_lock lk(connMu);
  if (vpnActive) return Fail(kErrVPNAlreadyActive);
  peersPastNetworkLimit.clear();
  peersPastDirectBudget = 0;
  relaysPast = {};
  auto [attempt, cancel] = WithCancel(ctx);
  connectCxl = cancel;
  Result<void> made = connectSteps(attempt, lk);
  if (!lk.owns_lock()) lk.lock();
  connectCxl.reset();
  cancel();
  return made;
}

Result<void> Daemon::connectSteps(const Context& ctx, std::unique_lock<std::mutex>& lk) {
  // Up to the managers' storing nothing of the record but derpKey (which
  // only connect uses) is touched, so the lock is not needed.
  lk.unlock();

  // Steps 2-4: the credential, the client, the device-token exchange.
  auto session = openControlSession(ctx);
  if (!session) return Fail(session.error());
  std::shared_ptr<control::ControlClient> client = session->client;

  if (isZero(derpKey)) {
    auto key = derp::LoadOrCreateNodeKey((std::filesystem::path(stateDir) / "derp.key").string());
    if (!key) return Fail("load DERP node key", key.error());
    derpKey = *key;
  }
  auto relays = std::make_shared<derp::Manager>(
      derpKey, log, allowLocalRelays ? derp::LocalRelays::kAllow : derp::LocalRelays::kRefuse, *clock);

  std::vector<std::string> stun;
  {
    auto [c, cancel] = WithTimeout(ctx, kSTUNFetchTimeout);
    CancelOnExit done(cancel);
    if (auto servers = client->FetchSTUNServers(c)) {
      stun = std::move(*servers);
    } else {
      log(fmt::format("fetch STUN servers: {} (continuing with host candidates only)", servers.error().Text()));
    }
  }

  // The connection's context exists from here so that the ICE manager's
  // callbacks can tell a connection that ended (or never came up) from the
  // current one; nothing runs under it before step 22.
  auto [cctx, ccxl] = WithCancel(Context::Background());
  auto ice = ice::NewManager(
      peerKey(), stun, client, [this, cctx = cctx](const std::string& peer) { markPeerICEReady(cctx, peer); },
      [this, cctx = cctx](const std::string& peer, const std::string& reason) { handleICEDegrade(cctx, peer, reason); },
      log);
  // Weak: the client keeps its handler, and the manager its client.
  client->SetSignalHandler([weak = std::weak_ptr<ice::Manager>(ice)](const control::SignalMessage& msg) {
    if (auto m = weak.lock()) m->HandleSignal(msg);
  });
  auto closeManagers = [&, ccxl = ccxl] {
    ccxl();
    (void)ice->Close();
    (void)relays->Close();
  };
  auto clearManagers = [this] {
    derpMgr.reset();
    iceMgr.reset();
  };

  control::RegisterRequest reg{peerKey(), hostName(), kPlatform, derp::NodeKeyText(derp::PublicOf(derpKey)),
                               wgEndpointHint};
  Result<control::RegisterResponse> registered = [&] {
    auto [c, cancel] = WithTimeout(ctx, kRegisterTimeout);
    CancelOnExit done(cancel);
    return client->Register(c, reg);
  }();
  if (!registered) {
    closeManagers();
    return Fail("register peer", registered.error());
  }
  const control::PeerInfo& self = registered->Peer;
  log(fmt::format("registered peer id={} ip4={} ip6={}", self.ID, self.IP4, self.IP6));

  // The host's routes before the tunnel adds its own.
  auto host = hostRoutesNow();
  if (!host) {
    closeManagers();
    return Fail(host.error());
  }
  auto prefixes = parseAssignedPrefixes(self.IP4, self.IP6, *host);
  if (!prefixes) {
    closeManagers();
    return Fail("parse assigned IPs", prefixes.error());
  }

  std::string hint = controlFakeIPHint(controlURL);
  if (!hint.empty()) log("WARN: " + hint);

  // The default tunnel factory builds its binds on these.
  lk.lock();
  derpMgr = relays;
  iceMgr = ice;

  auto made = tunFactory()(kTunName, *prefixes);
  if (!made) {
    clearManagers();
    closeManagers();
    return Fail("create tun", made.error());
  }
  std::shared_ptr<tun::Interface> iface = std::move(*made);
  if (auto up = iface->Up(); !up) {
    (void)iface->Close();
    clearManagers();
    closeManagers();
    return Fail("tun up", up.error());
  }
  log(fmt::format("TUN {} up; addrs={}", iface->Name(), prefixList(*prefixes)));
  ice->SetExcludedInterfaces({iface->Name()});
  if (!disableICE) {
    const size_t perSession = ice::AgentDescriptors({iface->Name()});
    const size_t budget = directPathBudget(DescriptorLimit(), ThreadLimit(), perSession);
    ice->SetSessionLimit(budget);
    log(fmt::format("direct paths: at most {} at once ({} descriptors, {} a session)", budget, DescriptorLimit(),
                    perSession));
  }

  auto routes = std::make_shared<routing::Table>();
  routes->SetListenPort(wgListenPort);

  lk.unlock();
  auto config = fetchPeerConfig(*client, ctx, "");
  lk.lock();
  if (!config) {
    (void)iface->Close();
    clearManagers();
    closeManagers();
    if (!hint.empty()) {
      return Fail(
          Error::WithCause(fmt::format("fetch initial config: {} ({})", config.error().Text(), hint), config.error()));
    }
    return Fail("fetch initial config", config.error());
  }
  auto selfNow = selfAddressesNow(self.IP4, self.IP6);
  Result<void> applied =
      selfNow ? applyPeerConfig(*iface, *routes, ice.get(), *selfNow, *config) : Fail(selfNow.error());
  if (!applied) {
    (void)iface->Close();
    clearManagers();
    closeManagers();
    return Fail("apply initial wg config", applied.error());
  }
  syncDERPSuppressionLocked(routes->All());
  // A disconnect came while the control plane was answering.
  if (!connectCxl) {
    (void)iface->Close();
    clearManagers();
    closeManagers();
    return Fail(kErrCanceled);
  }

  connCtx = cctx;
  connCxl = ccxl;
  tunIf = iface;
  table = routes;
  cli = client;
  assignedIP4 = self.IP4;
  assignedIP6 = self.IP6;
  resetConnectivitySeqLocked();
  pathState = std::make_shared<PathStateMap>();
  connTasks = std::make_shared<TaskGroup>();
  connReports = WorkQueue::Make(connTasks, kReportSenders, kReportQueueCapacity);
  vpnActive = true;

  Context loopCtx = connCtx;
  std::vector<std::function<void()>> loops = {
      [this, loopCtx] { meshLoop(loopCtx); },
      [this, loopCtx] { iceRetryLoop(loopCtx); },
      [this, loopCtx] { reachabilityLoop(loopCtx); },
      [this, loopCtx] { pathFlapLoop(loopCtx); },
  };
  if (!session->deviceToken.empty()) {
    loops.emplace_back([this, loopCtx, client, token = session->deviceToken, expiresAt = session->expiresAt] {
      tokenRefreshLoop(loopCtx, client, token, expiresAt);
    });
  }
  for (auto& loop : loops) {
    // A connection without its loops would never follow its peers: it is
    // taken down again rather than left half made.
    if (auto started = goLocked(std::move(loop)); !started) {
      // Those that did start end on the cancelled context; they take connMu
      // on their way, so they are waited for with it released.
      EndedConnection abandoned = takeDownLocked();
      lk.unlock();
      return Fail("start connection tasks", started.error());
    }
  }
  return Ok();
}

void Daemon::disconnect() {
  EndedConnection ended;
  std::unique_lock lk(connMu);
  if (vpnActive) {
    ended = takeDownLocked();
    return;
  }
  if (!connectCxl) return;
  // A connect under way ends at its next step; it has undone what it made
  // once connectMu is free.
  (*connectCxl)();
  connectCxl.reset();
  lk.unlock();
  std::lock_guard over(connectMu);
}

Daemon::EndedConnection Daemon::takeDownLocked() {
  EndedConnection ended;
  ended.log = log;
  if (voice) {
    voice->Stop();
    voice.reset();
  }
  connCxl();
  if (sigCxl) (*sigCxl)();
  if (tunIf) (void)tunIf->Close();
  if (iceMgr) (void)iceMgr->Close();
  if (derpMgr) (void)derpMgr->Close();
  tunIf.reset();
  table.reset();
  cli.reset();
  derpMgr.reset();
  ended.ice = std::move(iceMgr);
  assignedIP4.clear();
  assignedIP6.clear();
  activeRoom.clear();
  connectivityEpoch.clear();
  connectivitySeq.clear();
  pathState.reset();
  sigCxl.reset();
  ended.tasks = std::move(connTasks);
  connReports.reset();
  vpnActive = false;
  return ended;
}

Daemon::EndedConnection::~EndedConnection() {
  // The tasks take connMu on their way out, so they are waited for with it
  // released; so are the ICE manager's, whose callbacks take it too. A send
  // of theirs still in flight uses the control client, which must not
  // outlive the connection.
  if (tasks) tasks->Wait();
  if (ice && !ice->WaitForTasks(kICETasksEndTimeout)) {
    log(fmt::format("disconnect: ICE tasks still running after {}", FormatDuration(kICETasksEndTimeout)));
  }
  // What the connection held goes back to the system, not only to the
  // allocator: a daemon may stay disconnected for a long time.
  if (!tasks && !ice) return;
  ice.reset();
  tasks.reset();
  ReleaseFreeMemory();
}

Result<void> Daemon::goLocked(std::function<void()> fn) {
  if (!connTasks) return Ok();
  return connTasks->Go(std::move(fn));
}

}  // namespace holvane::daemon
