// The NAT lab itself: each NAT kind maps as it is meant to, loss is made
// and lifted, and nothing of the lab outlives it, also when Build fails.
// Needs root.
#include "testsupport/nat_lab.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/programs.h"
#include "testsupport/stun_probe.h"

namespace holvane::testsupport {
namespace {

using namespace std::chrono_literals;

class NatLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
  }
};

// The processes whose parent is this one (coturn, while a lab runs it).
int children() {
  int n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid …: the fields after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    n += ppid == self;
  }
  return n;
}

std::string namespaces() { return RunCommand(kIpProgram, {"netns", "list"}).value_or(CommandOutput{}).out; }

// What the STUN server sees of a socket on `port` in peer i.
AddrPort mapped(const NatLab& lab, size_t i, uint16_t port) {
  Result<AddrPort> got = Fail(Error("not run"));
  EXPECT_TRUE(lab.InPeer(i, [&] { got = StunBinding(NatLab::StunServer(), 5s, port); }));
  EXPECT_TRUE(got) << got.error().Text();
  return got.value_or(AddrPort{});
}

TEST_F(NatLabTest, EachNatMapsAsItsKind) {
  NatLab::Options o;
  o.peers = {Nat::kOpen, Nat::kEndpointIndependent, Nat::kEndpointDependent};
  auto lab = NatLab::Build(o);
  ASSERT_TRUE(lab) << lab.error().Text();
  const NatLab& l = **lab;
  EXPECT_EQ(l.peer(0).address, "198.51.100.10");
  EXPECT_EQ(l.peer(1).address, "10.0.2.2");
  EXPECT_EQ(l.peer(1).publicAddress, "198.51.100.11");
  EXPECT_TRUE(l.peer(0).router.empty());
  EXPECT_FALSE(l.peer(2).router.empty());

  // Open: seen as itself. Endpoint-independent: the router's address, the
  // port kept. Endpoint-dependent: the router's address, another port.
  EXPECT_EQ(mapped(l, 0, 40000).String(), "198.51.100.10:40000");
  EXPECT_EQ(mapped(l, 1, 40000).String(), "198.51.100.11:40000");
  AddrPort sym = mapped(l, 2, 40000);
  EXPECT_EQ(sym.Addr.String(), "198.51.100.12");
  EXPECT_NE(sym.Port, 40000);
}

// A datagram from peer 0 to peer 1 (both open) on `port`; true when it arrived.
bool delivered(const NatLab& lab, uint16_t port) {
  int rx = -1;
  bool got = false;
  EXPECT_TRUE(lab.InPeer(1, [&] {
    rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = AddrPort{IpAddr::V4(0, 0, 0, 0), port}.ToSockaddr(ss);
    EXPECT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&ss), len), 0);
  }));
  EXPECT_TRUE(lab.InPeer(0, [&] {
    int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = AddrPort{*IpAddr::Parse(lab.peer(1).address), port}.ToSockaddr(ss);
    for (int i = 0; i < 5; i++) ::sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len);
    ::close(tx);
  }));
  pollfd p{rx, POLLIN, 0};
  got = ::poll(&p, 1, 500) == 1;
  ::close(rx);
  return got;
}

TEST_F(NatLabTest, LossCutsPeersApartAndIsLifted) {
  NatLab::Options o;
  o.stun = false;
  auto lab = NatLab::Build(o);
  ASSERT_TRUE(lab) << lab.error().Text();
  EXPECT_FALSE((*lab)->HasStun());
  EXPECT_TRUE(delivered(**lab, 41000));
  ASSERT_TRUE((*lab)->SetLoss(1, 100));
  EXPECT_FALSE(delivered(**lab, 41001));
  ASSERT_TRUE((*lab)->SetLoss(1, 0));
  EXPECT_TRUE(delivered(**lab, 41002));
  ASSERT_TRUE((*lab)->SetLoss(0, 30)) << "partial loss is a rule too";
  EXPECT_FALSE((*lab)->SetLoss(0, 101));
}

TEST_F(NatLabTest, NothingOutlivesTheLab) {
  std::vector<std::string> made;
  pid_t stun = -1;
  {
    NatLab::Options o;
    o.peers = {Nat::kEndpointIndependent, Nat::kEndpointDependent};
    auto lab = NatLab::Build(o);
    ASSERT_TRUE(lab) << lab.error().Text();
    for (size_t i = 0; i < 2; i++) made.insert(made.end(), {(*lab)->peer(i).ns, (*lab)->peer(i).router});
    made.push_back((*lab)->PublicNs());
    for (const auto& n : made) EXPECT_NE(namespaces().find(n), std::string::npos) << n;
    // coturn's own pid, from the namespace's process list.
    auto pids = RunCommand(kIpProgram, {"netns", "pids", (*lab)->PublicNs()});
    ASSERT_TRUE(pids);
    stun = std::atoi(pids->out.c_str());
    EXPECT_GT(stun, 0);
  }
  const std::string after = namespaces();
  for (const auto& n : made) EXPECT_EQ(after.find(n), std::string::npos) << n << " is still there";
  EXPECT_NE(::kill(stun, 0), 0) << "coturn still runs";
  EXPECT_EQ(children(), 0);

  // A Build that fails half-way (coturn gets no time to answer) removes
  // what it made, coturn included. Its names have a tag of their own, and
  // end in this process's pid.
  NatLab::Options o;
  o.peers = {Nat::kEndpointIndependent};
  o.stunReadyTimeout = 0ms;
  o.tag = "hq";
  auto failed = NatLab::Build(o);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("STUN server"), std::string::npos) << failed.error().Text();
  std::istringstream listed(namespaces());
  const std::string pid = std::to_string(::getpid());
  for (std::string line; std::getline(listed, line);) {
    std::string name = line.substr(0, line.find(' '));
    EXPECT_FALSE(name.starts_with("hq") && name.ends_with(pid)) << name << " is still there";
  }
  EXPECT_EQ(children(), 0) << "coturn still runs";
}

}  // namespace
}  // namespace holvane::testsupport
