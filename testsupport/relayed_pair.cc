/*
 * Builds two WireGuard devices whose datagrams travel through a relay, each with a TUN interface
 * in a network namespace of its own. RelayedPair::Build lays the links and routes first, then
 * starts the relay, then calls buildSide for each side, because a side's configuration needs the
 * relay's URL. Both sides have their keys from construction, so one can be configured before the
 * other has a device. Closing goes the other way: devices first, then the relay.
 */
#include "testsupport/relayed_pair.h"

#include <cstdlib>

#include "base/encoding.h"
#include "derp/endpoint.h"
#include "derp/hybrid_bind.h"
#include "tun/linux_tun.h"
#include "wireguard/udp_bind.h"

namespace holvane::testsupport {

// Members are initialised in the order the struct declares them, so nodeKey must stay ahead of
// mgr, which is built from it.
RelayedSide::RelayedSide(std::string ip)
    : tunnelIp(std::move(ip)),
      keys(wg::GenerateKeyPair().value()),
      nodeKey(derp::GenerateNodeKey().value()),
      // Its relays are a test's: on loopback, or on the lab's address.
      mgr(std::make_shared<derp::Manager>(nodeKey, nullptr, derp::LocalRelays::kAllow)) {}

RelayedSide::~RelayedSide() { Close(); }

void RelayedSide::Build(std::shared_ptr<tun::Device> tun, std::shared_ptr<wireguard::Bind> inner) {
  auto bind = std::make_shared<derp::HybridBind>(std::move(inner), mgr);
  wireguard::Logger log;
  if (std::getenv("WG_TEST_VERBOSE") != nullptr) {
    log = wireguard::Logger(wireguard::LogLevel::kVerbose, "[" + tunnelIp + "] ");
  }
  dev = wireguard::Device::Create(std::move(tun), std::move(bind), log);
}

std::string RelayedSide::Config(const RelayedSide& other, const std::string& relayURL) const {
  return "private_key=" + HexEncode(keys.Private) + "\nlisten_port=0\npublic_key=" + HexEncode(other.keys.Public) +
         "\nallowed_ip=" + other.tunnelIp + "/32\nendpoint=" + other.Endpoint(relayURL) +
         "\npersistent_keepalive_interval=25\n";
}

std::string RelayedSide::Endpoint(const std::string& relayURL) const {
  return derp::EndpointString(relayURL, derp::NodeKeyText(derp::PublicOf(nodeKey))).value();
}

// The device goes first because its bind was built on mgr. A side that was never built has no
// device, and in a pair this runs twice: from the pair's destructor and again from the side's own.
void RelayedSide::Close() {
  if (dev) dev->Close();
  (void)mgr->Close();
}

Result<std::unique_ptr<RelayedPair>> RelayedPair::Build(Options options) {
  std::unique_ptr<RelayedPair> p(new RelayedPair());
  auto step = [](std::string_view what, const auto& r) -> Result<void> {
    if (!r) return Fail(what, r.error());
    return Ok();
  };
  auto ns = p->lab.Add("R");
  if (auto r = step("add namespace", ns); !r) return Fail(r.error());
  p->nsR = *ns;
  ns = p->lab.Add("A");
  if (auto r = step("add namespace", ns); !r) return Fail(r.error());
  p->nsA = *ns;
  ns = p->lab.Add("B");
  if (auto r = step("add namespace", ns); !r) return Fail(r.error());
  p->nsB = *ns;
  // The relay answers on one address that both sides route to.
  const std::string relayHost = std::string(kRelayAddress) + "/32";
  // The list is filled in order before the loop looks at it, so all five commands run and the
  // first failure is the one reported. The links come first because the routes go via their
  // addresses.
  for (auto r : {step("link A", p->lab.Link(p->nsA, "172.29.1.1/24", p->nsR, "172.29.1.254/24")),
                 step("link B", p->lab.Link(p->nsB, "172.29.2.1/24", p->nsR, "172.29.2.254/24")),
                 step("relay address", p->lab.Ip(p->nsR, {"addr", "add", relayHost, "dev", "lo"})),
                 step("route A", p->lab.Ip(p->nsA, {"route", "add", relayHost, "via", "172.29.1.254"})),
                 step("route B", p->lab.Ip(p->nsB, {"route", "add", relayHost, "via", "172.29.2.254"}))}) {
    if (!r) return Fail(r.error());
  }
  std::optional<Error> relayErr;
  auto entered = RunInNetns(p->nsR, [&] {
    DerpRelay::Options o;
    o.server.tls = options.tls;
    o.server.address = kRelayAddress;
    o.queueDepth = options.relayQueueDepth;
    try {
      p->relay = std::make_unique<DerpRelay>(o);
    } catch (const std::exception& e) {
      relayErr = Error(e.what());
    }
  });
  if (!entered) return Fail("start relay", entered.error());
  if (relayErr) return Fail("start relay", *relayErr);
  if (auto r = p->buildSide(p->nsA, p->a, p->b, p->lab.Name("tA")); !r) return Fail(r.error());
  if (auto r = p->buildSide(p->nsB, p->b, p->a, p->lab.Name("tB")); !r) return Fail(r.error());
  return p;
}

Result<void> RelayedPair::buildSide(const std::string& ns, RelayedSide& side, const RelayedSide& other,
                                    const std::string& ifname) {
  Result<void> built = Ok();
  // Everything that makes a socket or a TUN device runs inside the
  // namespace: the device's threads, and the relay clients they start,
  // stay there.
  auto entered = RunInNetns(ns, [&] {
    auto tun = tun::LinuxTun::Create(ifname);
    if (!tun) {
      built = Fail("create tun " + ifname, tun.error());
      return;
    }
    side.Build(std::shared_ptr<tun::Device>(std::move(*tun)), std::make_shared<wireguard::UdpBind>());
    // The peer is configured before the device comes up, so its endpoint is already known when the
    // device starts to send.
    if (auto r = side.dev->IpcSet(side.Config(other, relay->URL())); !r) {
      built = Fail("configure " + ifname, r.error());
    } else if (auto up = side.dev->Up(); !up) {
      built = Fail("bring up " + ifname, up.error());
    }
  });
  if (!entered) return Fail(entered.error());
  if (!built) return built;
  if (auto r = lab.Ip(ns, {"addr", "add", side.tunnelIp + "/24", "dev", ifname}); !r)
    return Fail("tunnel address", r.error());
  return Ok();
}

RelayedPair::~RelayedPair() {
  a.Close();
  b.Close();
  relay.reset();
}

}  // namespace holvane::testsupport
