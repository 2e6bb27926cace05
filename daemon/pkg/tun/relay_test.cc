// Next-hop relaying through our tunnel interface. Namespaces: H holds our
// interface (utun on our WireGuard device); B and C each run Debian's
// wireguard-go with H as their only peer, each joined to H by a veth pair;
// L is a host on H's LAN side. B and C reach each other through H (IPv4,
// and IPv6 where the kernel forwards it per interface), while nothing from
// the tunnel reaches L, nor a service of H's on its LAN address, until the
// tunnel-only rules are taken away.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "testsupport/child_process.h"
#include "testsupport/programs.h"
#include "testsupport/temp_dir.h"
#include "tun/linux_interface.h"
#include "tun/testing.h"
#include "wg/keypair.h"

namespace holvane::tun {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testsupport::kIpProgram;
using testsupport::kPingProgram;
using testsupport::kWgProgram;
using testsupport::kWireguardGoProgram;
constexpr const char* kLanHost = "172.30.9.2";
constexpr uint16_t kLanPort = 9000;
// H: its tunnel address, its own address on the LAN, and a service of its
// on every address.
constexpr const char* kTunnelH = "198.18.0.1";
constexpr const char* kLanH = "172.30.9.1";
constexpr uint16_t kServicePort = 9001;

// A wireguard-go peer in a namespace of its own, with H as its one peer.
struct Peer {
  std::string ns, ifname, ip4, ip6;
  std::string underlay, hAddr;  // its veth address, and H's at the other end
  wg::KeyPair keys = wg::GenerateKeyPair().value();
  std::unique_ptr<testsupport::ChildProcess> proc;
};

class NextHopRelay : public ::testing::Test {
 protected:
  testsupport::NetnsLab lab{"hvr"};
  testsupport::TempDir dir;
  std::string nsH, nsL;
  Peer b, c;
  wg::KeyPair ours = wg::GenerateKeyPair().value();
  std::unique_ptr<Interface> iface;

  void SetUp() override {
    HOLVANE_NEEDS_NETNS_AND_NFT();
    for (const char* p : {kWgProgram, kWireguardGoProgram, kPingProgram}) {
      if (!fs::exists(p)) GTEST_SKIP() << p << " is not installed";
    }
    nsH = lab.Add("H").value();
    nsL = lab.Add("L").value();
    for (auto [p, tag, host] : {std::tuple{&b, "B", 2}, std::tuple{&c, "C", 3}}) {
      auto made = lab.Add(tag);
      ASSERT_TRUE(made) << made.error().Text();
      p->ns = *made;
      p->ifname = lab.Name(std::string("g") + tag);
      p->ip4 = "198.18.0." + std::to_string(host);
      p->ip6 = "fd7a:1:2:3::" + std::to_string(host);
      std::string net = "172.31." + std::to_string(host - 1);
      p->underlay = net + ".2";
      p->hAddr = net + ".1";
      ASSERT_TRUE(lab.Link(p->ns, p->underlay + "/24", nsH, p->hAddr + "/24"));
    }
    ASSERT_TRUE(lab.Link(nsL, std::string(kLanHost) + "/24", nsH, "172.30.9.1/24"));
    // L would answer the tunnel if anything reached it.
    ASSERT_TRUE(lab.Ip(nsL, {"route", "add", "198.18.0.0/15", "via", "172.30.9.1"}));

    ASSERT_TRUE(testsupport::RunInNetns(nsH, [&] {
      auto made =
          NewWithBind("utun", {IpPrefix::Parse("198.18.0.1/32").value(), IpPrefix::Parse("fd7a:1:2:3::1/128").value()},
                      testing::TestBind());
      ASSERT_TRUE(made) << made.error().Text();
      iface = std::move(*made);
      std::string config = "private_key=" + HexEncode(ours.Private) + "\nlisten_port=51820\n";
      for (const Peer* p : {&b, &c}) {
        config += "public_key=" + HexEncode(p->keys.Public) + "\nendpoint=" + p->underlay +
                  ":51820\nallowed_ip=" + p->ip4 + "/32\nallowed_ip=" + p->ip6 + "/128\n";
      }
      ASSERT_TRUE(iface->ConfigureIPC(config));
      ASSERT_TRUE(iface->Up());
      std::vector<IpAddr> want = {IpAddr::Parse(b.ip4).value(), IpAddr::Parse(c.ip4).value()};
      auto synced = iface->SyncPeerV4Routes(want);
      ASSERT_TRUE(synced) << synced.error().Text();
    }));
    ASSERT_TRUE(iface);
    startPeer(b);
    startPeer(c);
  }

  void TearDown() override {
    if (iface) (void)testsupport::RunInNetns(nsH, [&] { (void)iface->Close(); });
    // Stopped by a signal it handles, wireguard-go removes its socket;
    // whatever it left after all goes too.
    for (Peer* p : {&b, &c}) {
      if (p->proc) {
        p->proc->Signal(SIGTERM);
        (void)p->proc->Wait(10s);
        p->proc.reset();
      }
      if (!p->ifname.empty()) fs::remove(socketPath(*p));
    }
  }

  static std::string socketPath(const Peer& p) { return "/var/run/wireguard/" + p.ifname + ".sock"; }

  void startPeer(Peer& p) {
    p.proc = std::make_unique<testsupport::ChildProcess>(
        kIpProgram, std::vector<std::string>{"netns", "exec", p.ns, kWireguardGoProgram, "-f", p.ifname},
        std::map<std::string, std::string>{{"LOG_LEVEL", "error"}});
    ASSERT_TRUE(p.proc->Started());
    std::string sock = socketPath(p);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(sock) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(sock)) << p.proc->Output();
    std::string keyFile = dir.Join(p.ifname + ".key");
    std::ofstream(keyFile) << Base64Encode(p.keys.Private) << "\n";
    fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
    auto set = lab.Exec(
        p.ns, kWgProgram,
        {"set", p.ifname, "private-key", keyFile, "listen-port", "51820", "peer", Base64Encode(ours.Public), "endpoint",
         p.hAddr + ":51820", "allowed-ips", "198.18.0.0/15,fd7a:1:2::/48,172.30.9.0/24", "persistent-keepalive", "1"});
    ASSERT_TRUE(set) << set.error().Text();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"addr", "add", p.ip4 + "/32", "dev", p.ifname},
             {"addr", "add", p.ip6 + "/128", "dev", p.ifname, "nodad"},
             {"link", "set", p.ifname, "mtu", "1280", "up"},
             {"route", "add", "198.18.0.0/15", "dev", p.ifname},
             {"route", "add", "fd7a:1:2::/48", "dev", p.ifname},
             {"route", "add", "172.30.9.0/24", "dev", p.ifname},
         }) {
      auto r = lab.Ip(p.ns, args);
      ASSERT_TRUE(r) << r.error().Text();
    }
  }

  bool ping(const Peer& from, const std::string& to) {
    auto r = lab.Exec(from.ns, kPingProgram, {"-c", "3", "-i", "0.2", "-w", "20", to});
    if (!r) ADD_FAILURE() << "ping " << to << ": " << r.error().Text();
    return r.has_value();
  }

  // A UDP socket made inside `ns` (it stays there), bound to `addr` when given.
  int udpSocket(const std::string& ns, const char* addr = nullptr, uint16_t port = 0) {
    int fd = -1;
    EXPECT_TRUE(testsupport::RunInNetns(ns, [&] {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (addr == nullptr) return;
      sockaddr_storage sa{};
      socklen_t len = AddrPort{IpAddr::Parse(addr).value(), port}.ToSockaddr(sa);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
      timeval tv{0, 200'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }));
    return fd;
  }

  // Sends datagrams from `from` to `to` for up to `limit`; true once `at`
  // receives one. Each carries its destination, so that one sent earlier to
  // another address of the same socket never counts.
  bool arrives(int from, const char* to, uint16_t port, int at, std::chrono::milliseconds limit) {
    sockaddr_storage dst{};
    socklen_t len = AddrPort{IpAddr::Parse(to).value(), port}.ToSockaddr(dst);
    std::string_view payload = to;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[64];
    while (std::chrono::steady_clock::now() < end) {
      (void)::sendto(from, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&dst), len);
      ssize_t n = ::recv(at, buf, sizeof buf, 0);  // waits up to 200 ms
      if (n > 0 && std::string_view(buf, n) == payload) return true;
    }
    return false;
  }
};

TEST_F(NextHopRelay, PeersReachEachOtherThroughUsButNeverOurLan) {
  EXPECT_TRUE(ping(b, c.ip4));
  EXPECT_TRUE(ping(c, b.ip4));
  if (testing::ReadInNetns(nsH, "/proc/sys/net/ipv6/conf/utun/force_forwarding")) {
    EXPECT_TRUE(ping(b, c.ip6));
  } else {
    std::cout << "this kernel has no per-interface IPv6 forwarding: IPv6 relaying not tried\n";
  }
  EXPECT_EQ(testing::ReadInNetns(nsH, "/proc/sys/net/ipv6/conf/all/forwarding"), "0");

  int lan = udpSocket(nsL, kLanHost, kLanPort);
  int service = udpSocket(nsH, "0.0.0.0", kServicePort);
  int fromB = udpSocket(b.ns);
  // The tunnel works (B reached C just now, and H's service on H's tunnel
  // address), yet nothing gets to the LAN, nor to H on its LAN address.
  EXPECT_TRUE(arrives(fromB, kTunnelH, kServicePort, service, 20s));
  EXPECT_FALSE(arrives(fromB, kLanHost, kLanPort, lan, 1500ms));
  EXPECT_FALSE(arrives(fromB, kLanH, kServicePort, service, 1500ms));
  // Without the rules the same datagrams do arrive: the rules are what stop them.
  auto dropped = lab.Exec(nsH, testsupport::kNftProgram, {"delete", "table", "inet", "holvane"});
  ASSERT_TRUE(dropped) << dropped.error().Text();
  EXPECT_TRUE(arrives(fromB, kLanHost, kLanPort, lan, 20s));
  EXPECT_TRUE(arrives(fromB, kLanH, kServicePort, service, 20s));
  ::close(lan);
  ::close(service);
  ::close(fromB);
}

}  // namespace
}  // namespace holvane::tun
