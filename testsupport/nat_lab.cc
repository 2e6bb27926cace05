/*
 * Builds a test network from network namespaces: a public one holding a bridge, and for each peer
 * a veth link to that bridge, from the peer's own namespace or from a router that masquerades for
 * it. Build works in a fixed order because later steps rest on earlier ones: bridge, peers, a wait
 * for the links, then the STUN server. The lab is held by a unique_ptr from the start, so a
 * failing step that returns early runs the destructor over what exists by then. The Peer records
 * filled on the way are what InPeer and SetLoss work from afterwards.
 */
#include "testsupport/nat_lab.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "testsupport/programs.h"
#include "testsupport/stun_probe.h"

namespace holvane::testsupport {

namespace {

constexpr const char* kTurnserver = kTurnserverProgram;
constexpr const char* kNft = kNftProgram;
// A link set up is usable within a second, on a loaded machine too.
constexpr auto kLinkUpTimeout = std::chrono::seconds(5);

// Peer 0 gets .10, clear of the bridge's own .1; within the /24, i can go up to 244 (.254).
std::string publicAddress(size_t i) { return "198.51.100." + std::to_string(10 + i); }
// For i = 1 this is "10.0.2.", to which addPeer appends 1 for the router and 2 for the peer.
std::string privatePrefix(size_t i) { return "10.0." + std::to_string(i + 1) + "."; }

// Keeps only success or failure of a result and puts the step's name before the error.
template <typename T>
Result<void> step(std::string_view what, const Result<T>& r) {
  if (!r) return Fail(what, r.error());
  return Ok();
}

// The router's own rules: the NAT on its public side, and its own firewall
// there (what arrives for the router itself is dropped; replies to what its
// peer sent are forwarded, as conntrack knows them).
std::string natRules(const std::string& outer, Nat nat) {
  // The input hook sees only packets addressed to the router itself. Replies to a peer are
  // translated back before routing, so they take the forward path and miss the drop rule.
  return "table ip nat {\n"
         "  chain post {\n"
         "    type nat hook postrouting priority srcnat; policy accept;\n"
         "    oifname \"" +
         outer + "\" masquerade" + (nat == Nat::kEndpointDependent ? " random" : "") +
         "\n"
         "  }\n"
         "  chain in {\n"
         "    type filter hook input priority filter; policy accept;\n"
         "    iifname \"" +
         outer +
         "\" drop\n"
         "  }\n"
         "}\n";
}

}  // namespace

std::string_view NatName(Nat nat) {
  switch (nat) {
    case Nat::kOpen:
      return "open";
    case Nat::kEndpointIndependent:
      return "endpoint-independent";
    case Nat::kEndpointDependent:
      return "endpoint-dependent";
  }
  return "unknown";
}

std::string NatLab::StunURL() { return "stun:" + StunServer().String(); }
AddrPort NatLab::StunServer() { return {IpAddr::Parse(kStunAddress).value(), kStunPort}; }

Result<std::unique_ptr<NatLab>> NatLab::Build(Options options) {
  std::unique_ptr<NatLab> lab(new NatLab(options.tag));
  auto pub = lab->lab_.Add("pub");
  if (!pub) return Fail("add public namespace", pub.error());
  lab->publicNs_ = *pub;
  lab->bridge_ = lab->lab_.Name("br");
  // The list is built in full, left to right, before the loop looks at it: all three commands run
  // even when the first fails, and the first failure is the one reported. The bridge has to exist
  // before it can get an address or be set up.
  for (auto r : {step("public bridge", lab->lab_.Ip(*pub, {"link", "add", lab->bridge_, "type", "bridge"})),
                 step("public bridge",
                      lab->lab_.Ip(*pub, {"addr", "add", std::string(kStunAddress) + "/24", "dev", lab->bridge_})),
                 step("public bridge", lab->lab_.Ip(*pub, {"link", "set", lab->bridge_, "up"}))}) {
    if (!r) return Fail(r.error());
  }
  // Added in index order, so peers_[i] is peer i, the index its addresses and names are made from.
  for (size_t i = 0; i < options.peers.size(); i++) {
    if (auto r = lab->addPeer(i, options.peers[i]); !r) return Fail("peer " + std::to_string(i), r.error());
  }
  // The links came up together; each carries traffic once it is up.
  std::vector<std::pair<std::string, std::string>> devices = {{lab->publicNs_, lab->bridge_}};
  // An open peer adds two devices, one behind a NAT four; with one of each, seven are waited for,
  // the bridge included.
  for (const Peer& p : lab->peers_) {
    devices.insert(devices.end(), {{lab->publicNs_, p.bridgePort}, {p.ns, p.device}});
    if (!p.router.empty()) devices.insert(devices.end(), {{p.router, p.routerOuter}, {p.router, p.routerInner}});
  }
  // The bridge has no carrier until one of its ports is up, so it can be waited for only after the
  // peers are linked.
  for (const auto& [ns, dev] : devices) {
    if (auto r = lab->lab_.WaitUp(ns, dev, kLinkUpTimeout); !r) return Fail("links", r.error());
  }
  if (options.stun) {
    if (auto r = lab->startStun(options.stunReadyTimeout); !r) return Fail("STUN server", r.error());
  }
  return lab;
}

Result<void> NatLab::addPeer(size_t i, Nat nat) {
  const std::string n = std::to_string(i);
  Peer p;
  p.nat = nat;
  p.publicAddress = publicAddress(i);
  auto ns = lab_.Add("p" + n);
  if (!ns) return Fail("add namespace", ns.error());
  p.ns = *ns;
  // The namespace on the public segment: the peer itself, or its router.
  std::string outerNs = p.ns;
  if (nat != Nat::kOpen) {
    auto router = lab_.Add("r" + n);
    if (!router) return Fail("add router namespace", router.error());
    p.router = outerNs = *router;
  }
  // The end in the public namespace gets no address: it becomes a bridge port, and the bridge
  // holds the address of that side.
  auto outer = lab_.Link(outerNs, p.publicAddress + "/24", publicNs_, "");
  if (!outer) return Fail("public link", outer.error());
  p.bridgePort = outer->b;
  p.routerOuter = nat == Nat::kOpen ? "" : outer->a;
  // Without a master the link would end here, and the peer would reach neither the other peers nor
  // the STUN server.
  if (auto r = lab_.Ip(publicNs_, {"link", "set", p.bridgePort, "master", bridge_}); !r) {
    return Fail("public link", r.error());
  }
  // An open peer needs no route of its own, as the whole public segment is on its link.
  if (nat == Nat::kOpen) {
    p.device = outer->a;
    p.address = p.publicAddress;
    peers_.push_back(p);
    return Ok();
  }
  p.address = privatePrefix(i) + "2";
  auto inner = lab_.Link(p.ns, p.address + "/24", p.router, privatePrefix(i) + "1/24");
  if (!inner) return Fail("private link", inner.error());
  p.device = inner->a;
  p.routerInner = inner->b;
  if (auto r = lab_.Ip(p.ns, {"route", "add", "default", "via", privatePrefix(i) + "1"}); !r) {
    return Fail("default route", r.error());
  }
  Result<void> forwarding = Ok();
  // /proc/sys/net shows the network namespace of the thread that opens it, so this write must run
  // inside the router to switch on forwarding there and not on the host. The lambda returns
  // nothing; its outcome comes back through the captured variable, which can be read once
  // RunInNetns has joined the thread.
  auto entered = RunInNetns(p.router, [&] {
    std::ofstream f("/proc/sys/net/ipv4/ip_forward");
    f << "1\n";
    // The stream is buffered, so a refused write may show only after the close.
    f.close();
    if (!f) forwarding = Fail(Error("cannot write /proc/sys/net/ipv4/ip_forward"));
  });
  if (!entered) return Fail("forwarding", entered.error());
  if (!forwarding) return Fail("forwarding", forwarding.error());
  if (auto r = lab_.Exec(p.router, kNft, {"-f", "-"}, natRules(outer->a, nat)); !r) {
    return Fail("nat rules", r.error());
  }
  // Reached only when every step worked, so peers_ holds complete peers; the namespaces of a
  // failed one are still known to lab_, which removes them.
  peers_.push_back(p);
  return Ok();
}

Result<void> NatLab::startStun(std::chrono::milliseconds timeout) {
  // The child started below is `ip`, which would start without coturn too, so a missing program is
  // caught here and named.
  if (::access(kTurnserver, X_OK) != 0) return Fail(Error(std::string(kTurnserver) + " is not installed"));
  stunDir_ = std::make_unique<TempDir>("hvturn");
  if (stunDir_->Path().empty()) return Fail(Error("no temporary folder"));
  // `ip netns exec` becomes the program it runs, so the signals the destructor sends to this child
  // reach coturn itself.
  stun_ = std::make_unique<ChildProcess>(
      kIpProgram, std::vector<std::string>{
                      "netns", "exec", publicNs_, kTurnserver, "-n", "--listening-ip=" + std::string(kStunAddress),
                      "--listening-port=" + std::to_string(kStunPort), "--stun-only", "--no-cli", "--no-tls",
                      "--no-dtls", "--db=" + stunDir_->Join("turndb"), "--log-file=" + stunDir_->Join("turn.log"),
                      "--simple-log", "--pidfile=" + stunDir_->Join("turn.pid")});
  if (!stun_->Started()) return Fail(Error("cannot start " + std::string(kTurnserver)));
  Result<AddrPort> answer = Fail(Error("not asked"));
  auto entered = RunInNetns(publicNs_, [&] { answer = StunBinding(StunServer(), timeout); });
  if (!entered) return Fail(entered.error());
  if (!answer) return Fail("wait for an answer", answer.error());
  return Ok();
}

NatLab::~NatLab() {
  // coturn goes first, while its folder and namespace still exist: a process left inside would
  // keep the namespace alive after its name is deleted. It gets two seconds to end by itself
  // before it is killed.
  if (stun_) {
    stun_->Signal(SIGTERM);
    if (!stun_->Wait(std::chrono::seconds(2))) stun_->Signal(SIGKILL);
    stun_.reset();
  }
  // lab_ removes the namespaces (and with them every link and rule) last.
}

Result<void> NatLab::InPeer(size_t i, const std::function<void()>& fn) const { return RunInNetns(peer(i).ns, fn); }

Result<void> NatLab::SetLoss(size_t i, int percent, std::optional<int> udpLength) {
  if (percent < 0 || percent > 100) return Fail(Error("loss must be 0 to 100 percent"));
  const Peer& p = peer(i);
  // One table for each peer, so setting or lifting the loss of one leaves the others' alone.
  const std::string table = "bridge loss" + std::to_string(i);
  // Deleting a table that does not exist is an error, so it is declared first. nft applies its
  // input as one transaction, so the old rules give way to the new ones in one go.
  std::string rules = "table " + table + " {}\ndelete table " + table + "\n";
  if (percent > 0) {
    // For 30 the rule matches "numgen random mod 100 < 30", 30 of the values 0 to 99; for 100 the
    // match is left out and every such datagram is dropped.
    const std::string drop = " meta l4proto udp" + (udpLength ? " udp length " + std::to_string(*udpLength) : "") +
                             (percent < 100 ? " numgen random mod 100 < " + std::to_string(percent) : "") + " drop\n";
    // The bridge's forward hook sees frames going from port to port; those to or from the bridge's
    // own address, the STUN server's, pass other hooks. A datagram between two peers crosses both
    // their tables, so 50 percent on each lets about 25 percent through.
    rules += "table " + table +
             " {\n"
             "  chain lossy {\n"
             "    type filter hook forward priority 0; policy accept;\n"
             "    iifname \"" +
             p.bridgePort + "\"" + drop + "    oifname \"" + p.bridgePort + "\"" + drop +
             "  }\n"
             "}\n";
  }
  if (auto r = lab_.Exec(publicNs_, kNft, {"-f", "-"}, rules); !r) return Fail("set loss", r.error());
  return Ok();
}

}  // namespace holvane::testsupport
