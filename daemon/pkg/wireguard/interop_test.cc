// Our device against an independent implementation (Debian's wireguard-go,
// configured with wireguard-tools' `wg`), each in a network namespace of
// its own, joined by a veth pair: ping and TCP both ways, our device as
// initiator and as responder, a re-applied configuration, a peer restart.
// Our side runs as holvane-wg, configured through the same `wg` tool, so
// its configuration text is checked by a real client too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/command.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/netaddr.h"
#include "wg/keypair.h"

extern char** environ;

namespace holvane::wireguard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kWg = "/usr/bin/wg";
constexpr const char* kWireguardGo = "/usr/bin/wireguard-go";
constexpr const char* kPing = "/usr/bin/ping";

Result<CommandOutput> run(const std::vector<std::string>& args) {
  return RunCommand(args[0], {args.begin() + 1, args.end()});
}

// A background program, stopped by its pid.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Process() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Runs `fn` on a thread inside the network namespace `ns`.
template <typename F>
void inNetns(const std::string& ns, F fn) {
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    fn();
  });
  t.join();
}

bool waitForFile(const std::string& path, Duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class Interop : public ::testing::Test {
 protected:
  std::string id = std::to_string(getpid());
  std::string nsOurs = "hvwo" + id, nsTheirs = "hvwt" + id;
  std::string ifOurs = "hvo" + id, ifTheirs = "hvg" + id;
  std::string dir;
  wg::KeyPair ours, theirs;
  std::unique_ptr<Process> ourProc, theirProc;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* p : {kIp, kWg, kWireguardGo, kPing, HOLVANE_WG_TOOL}) {
      if (!fs::exists(p)) GTEST_SKIP() << p << " is not installed";
    }
    dir = fs::temp_directory_path() / ("hvwg-interop-" + id);
    fs::create_directories(dir);
    ours = *wg::GenerateKeyPair();
    theirs = *wg::GenerateKeyPair();
    writeKey(dir + "/ours.key", ours.Private);
    writeKey(dir + "/theirs.key", theirs.Private);
    for (const auto& ns : {nsOurs, nsTheirs}) {
      ASSERT_TRUE(run({kIp, "netns", "add", ns}));
      ASSERT_TRUE(run({kIp, "-n", ns, "link", "set", "lo", "up"}));
    }
    ASSERT_TRUE(run({kIp, "link", "add", "hvvo" + id, "netns", nsOurs, "type", "veth", "peer", "name", "hvvt" + id,
                     "netns", nsTheirs}));
    ASSERT_TRUE(run({kIp, "-n", nsOurs, "addr", "add", "172.31.0.1/24", "dev", "hvvo" + id}));
    ASSERT_TRUE(run({kIp, "-n", nsTheirs, "addr", "add", "172.31.0.2/24", "dev", "hvvt" + id}));
    ASSERT_TRUE(run({kIp, "-n", nsOurs, "link", "set", "hvvo" + id, "up"}));
    ASSERT_TRUE(run({kIp, "-n", nsTheirs, "link", "set", "hvvt" + id, "up"}));
  }

  void TearDown() override {
    if (ourProc) ourProc->Stop();
    if (theirProc) theirProc->Stop();
    for (const auto& ns : {nsOurs, nsTheirs}) (void)run({kIp, "netns", "del", ns});
    if (!dir.empty()) fs::remove_all(dir);
  }

  static void writeKey(const std::string& path, const wg::Key& k) {
    std::ofstream(path) << Base64Encode(k) << "\n";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }

  void startOurs() {
    ourProc =
        std::make_unique<Process>(std::vector<std::string>{kIp, "netns", "exec", nsOurs, HOLVANE_WG_TOOL, ifOurs});
    ASSERT_TRUE(waitForFile("/var/run/wireguard/" + ifOurs + ".sock", 30s));
    ASSERT_TRUE(run({kIp, "-n", nsOurs, "addr", "add", "10.99.0.1/24", "dev", ifOurs}));
  }
  void startTheirs() {
    theirProc = std::make_unique<Process>(std::vector<std::string>{kIp, "netns", "exec", nsTheirs, "/usr/bin/env",
                                                                   "LOG_LEVEL=error", kWireguardGo, "-f", ifTheirs});
    ASSERT_TRUE(waitForFile("/var/run/wireguard/" + ifTheirs + ".sock", 30s));
    ASSERT_TRUE(run({kIp, "-n", nsTheirs, "addr", "add", "10.99.0.2/24", "dev", ifTheirs}));
    ASSERT_TRUE(run({kIp, "-n", nsTheirs, "link", "set", ifTheirs, "mtu", "1280", "up"}));
  }
  // Configures one side with `wg set`; the endpoint only when asked.
  Result<CommandOutput> configure(bool oursSide, bool withEndpoint, bool withPsk = false) {
    const std::string& ns = oursSide ? nsOurs : nsTheirs;
    const std::string& ifname = oursSide ? ifOurs : ifTheirs;
    const wg::KeyPair& peer = oursSide ? theirs : ours;
    std::vector<std::string> args = {kIp,
                                     "netns",
                                     "exec",
                                     ns,
                                     kWg,
                                     "set",
                                     ifname,
                                     "private-key",
                                     dir + (oursSide ? "/ours.key" : "/theirs.key"),
                                     "listen-port",
                                     oursSide ? "51821" : "51820",
                                     "peer",
                                     Base64Encode(peer.Public),
                                     "allowed-ips",
                                     oursSide ? "10.99.0.2/32" : "10.99.0.1/32"};
    if (withPsk) {
      args.push_back("preshared-key");
      args.push_back(dir + "/psk");
    }
    if (withEndpoint) {
      args.push_back("endpoint");
      args.push_back(oursSide ? "172.31.0.2:51820" : "172.31.0.1:51821");
    }
    return run(args);
  }
  bool ping(const std::string& fromNs, const std::string& to, int seconds = 20) {
    return run({kIp, "netns", "exec", fromNs, kPing, "-c", "3", "-i", "0.2", "-w", std::to_string(seconds), to})
        .has_value();
  }
  // `wg show NAME dump` peer line fields: key, psk, endpoint, allowed, handshake, rx, tx, keepalive.
  std::vector<std::string> peerDump(bool oursSide) {
    auto out =
        run({kIp, "netns", "exec", oursSide ? nsOurs : nsTheirs, kWg, "show", oursSide ? ifOurs : ifTheirs, "dump"});
    EXPECT_TRUE(out) << (out ? "" : out.error().Text());
    if (!out) return {};
    std::istringstream lines(out->out);
    std::string line;
    std::getline(lines, line);  // the interface line
    std::getline(lines, line);
    std::vector<std::string> fields;
    std::istringstream f(line);
    for (std::string x; std::getline(f, x, '\t');) fields.push_back(x);
    return fields;
  }
};

TEST_F(Interop, OurDeviceInitiatesAndPingsBothWays) {
  startOurs();
  startTheirs();
  ASSERT_TRUE(configure(true, true));
  ASSERT_TRUE(configure(false, false));
  EXPECT_TRUE(ping(nsOurs, "10.99.0.2"));
  EXPECT_TRUE(ping(nsTheirs, "10.99.0.1"));
  auto dump = peerDump(true);
  ASSERT_EQ(dump.size(), 8u);
  EXPECT_EQ(dump[0], Base64Encode(theirs.Public));
  EXPECT_EQ(dump[2], "172.31.0.2:51820");
  EXPECT_EQ(dump[3], "10.99.0.2/32");
  EXPECT_NE(dump[4], "0");
  EXPECT_GT(std::stoull(dump[5]), 0u);
  EXPECT_GT(std::stoull(dump[6]), 0u);
  // They learned our endpoint from our initiation.
  EXPECT_EQ(peerDump(false)[2], "172.31.0.1:51821");
}

TEST_F(Interop, OurDeviceRespondsWithPresharedKey) {
  writeKey(dir + "/psk", wg::GenerateKeyPair()->Private);
  startOurs();
  startTheirs();
  ASSERT_TRUE(configure(true, false, true));
  ASSERT_TRUE(configure(false, true, true));
  EXPECT_TRUE(ping(nsTheirs, "10.99.0.1"));
  EXPECT_TRUE(ping(nsOurs, "10.99.0.2"));
  EXPECT_EQ(peerDump(true)[2], "172.31.0.2:51820");
}

// Sends `bytes` pseudo-random bytes over TCP from one namespace to the other
// through the tunnel; true when the receiver got exactly them.
bool tcpTransfer(const std::string& fromNs, const std::string& toNs, const char* toAddr, size_t bytes) {
  std::vector<uint8_t> data(bytes);
  std::mt19937 rng(42);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const AddrPort to{IpAddr::Parse(toAddr).value_or(IpAddr()), 5299};
  int ls = -1;
  inNetns(toNs, [&] {
    ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage sa;
    socklen_t len = to.ToSockaddr(sa);
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(ls, 1) != 0) {
      close(ls);
      ls = -1;
    }
  });
  if (ls < 0) return false;
  std::vector<uint8_t> received;
  std::thread server([&] {
    timeval tv{60, 0};
    setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) return;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      received.insert(received.end(), buf, buf + n);
    }
    close(c);
  });
  bool sent = false;
  inNetns(fromNs, [&] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa;
    socklen_t len = to.ToSockaddr(sa);
    timeval tv{60, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = write(s, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      sent = off == data.size();
    }
    close(s);
  });
  server.join();
  close(ls);
  return sent && received == data;
}

TEST_F(Interop, TcpTransferBothWays) {
  startOurs();
  startTheirs();
  ASSERT_TRUE(configure(true, true));
  ASSERT_TRUE(configure(false, true));
  ASSERT_TRUE(ping(nsOurs, "10.99.0.2"));
  EXPECT_TRUE(tcpTransfer(nsOurs, nsTheirs, "10.99.0.2", 8 << 20)) << "ours to theirs";
  EXPECT_TRUE(tcpTransfer(nsTheirs, nsOurs, "10.99.0.1", 8 << 20)) << "theirs to ours";
}

TEST_F(Interop, ReappliedConfigurationKeepsTheSession) {
  startOurs();
  startTheirs();
  ASSERT_TRUE(configure(true, true));
  ASSERT_TRUE(configure(false, false));
  ASSERT_TRUE(ping(nsOurs, "10.99.0.2"));
  auto before = peerDump(true);
  auto theirsBefore = peerDump(false);
  ASSERT_EQ(before.size(), 8u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(configure(true, true));
  ASSERT_TRUE(ping(nsOurs, "10.99.0.2"));
  auto after = peerDump(true);
  EXPECT_EQ(after[4], before[4]) << "no new handshake";
  EXPECT_EQ(peerDump(false)[4], theirsBefore[4]);
  EXPECT_GT(std::stoull(after[6]), std::stoull(before[6]));
}

TEST_F(Interop, RestartedPeerIsHandshakenAgain) {
  startOurs();
  startTheirs();
  ASSERT_TRUE(configure(true, true));
  ASSERT_TRUE(configure(false, true));
  ASSERT_TRUE(ping(nsOurs, "10.99.0.2"));
  theirProc->Stop();
  // The old interface and socket go with the process; wait for both.
  for (int i = 0; i < 100 && fs::exists("/var/run/wireguard/" + ifTheirs + ".sock"); ++i)
    std::this_thread::sleep_for(50ms);
  fs::remove("/var/run/wireguard/" + ifTheirs + ".sock");
  for (int i = 0; i < 100 && run({kIp, "-n", nsTheirs, "link", "show", ifTheirs}); ++i)
    std::this_thread::sleep_for(50ms);
  startTheirs();
  ASSERT_TRUE(configure(false, true));
  // Our device still holds the old session; it notices the silence and handshakes again.
  EXPECT_TRUE(ping(nsOurs, "10.99.0.2", 60));
  EXPECT_TRUE(ping(nsTheirs, "10.99.0.1", 30));
}

}  // namespace
}  // namespace holvane::wireguard
