// Our configuration text on wireguard-go's configuration socket: the
// independent implementation accepts every line we write for native
// endpoints (addresses of both families, next-hop chains, the listen port,
// the removal of a departed peer) and ends with the peers we meant.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "routing/table.h"
#include "routing/testing.h"
#include "testsupport/child_process.h"
#include "testsupport/netns.h"
#include "testsupport/programs.h"

namespace holvane::routing {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace fs = std::filesystem;

// One request on a configuration socket; the whole answer, which ends with
// an empty line.
std::string uapi(const std::string& path, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A Unix socket address holds the path in a fixed array, so the write is bounded by its size and
  // ends with a NUL.
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  std::string answer;
  // A failed connect or a short write leaves the answer empty, which matches none of the test's
  // expectations.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // The socket is a stream, so one answer may arrive in several reads. The blank line marks its
    // end; waiting for end of file could block while the server keeps the connection open.
    while (!answer.ends_with("\n\n")) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// The peers of a "get" answer: key hex -> its allowed IPs.
std::map<std::string, std::set<std::string>> peersOf(const std::string& get) {
  std::map<std::string, std::set<std::string>> out;
  std::istringstream in(get);
  std::string current;
  for (std::string line; std::getline(in, line);) {
    // Both prefixes are 11 characters long, hence substr(11) twice. Indexing the map creates the
    // entry at the key line, so a peer without allowed IPs still appears, with an empty set.
    if (line.starts_with("public_key=")) out[current = line.substr(11)];
    if (line.starts_with("allowed_ip=")) out[current].insert(line.substr(11));
  }
  return out;
}

class WireguardGoSocket : public ::testing::Test {
 protected:
  // Declaration order matters: ifname is made from lab, and sock from ifname.
  testsupport::NetnsLab lab{"hvu"};
  std::string ifname = lab.Name("g");
  std::string sock = "/var/run/wireguard/" + ifname + ".sock";
  std::unique_ptr<testsupport::ChildProcess> proc;

  void SetUp() override {
    if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    if (!fs::exists(testsupport::kWireguardGoProgram))
      GTEST_SKIP() << testsupport::kWireguardGoProgram << " is missing";
    auto ns = lab.Add("N");
    ASSERT_TRUE(ns) << ns.error().Text();
    // With -f wireguard-go stays in the foreground instead of leaving a background process that
    // TearDown's signal would miss.
    proc = std::make_unique<testsupport::ChildProcess>(
        testsupport::kIpProgram,
        std::vector<std::string>{"netns", "exec", *ns, testsupport::kWireguardGoProgram, "-f", ifname},
        std::map<std::string, std::string>{{"LOG_LEVEL", "error"}});
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(sock) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(sock)) << proc->Output();
  }

  // Runs after a skip in SetUp too, when proc is still null.
  void TearDown() override {
    // Stopped by a signal it handles, wireguard-go removes its socket.
    if (proc) {
      proc->Signal(SIGTERM);
      (void)proc->Wait(10s);
    }
    // Covers a socket left behind; a path that no longer exists is no error here.
    fs::remove(sock);
  }
};

TEST_F(WireguardGoSocket, AcceptsOurTextAndRemovesDepartedPeers) {
  Table t;
  // The families are exchanged between the two fields: the expected /128 and /32 below show that
  // the prefix length follows the address, not the field's name.
  PeerRoute swapped = Bare(4);
  swapped.VPN4 = Ip("fd7a::44");
  swapped.VPN6 = Ip("198.18.0.44");
  // Peer 3 is reached through peer 1, so its addresses are expected among peer 1's allowed IPs and
  // its own set is empty.
  t.Replace({Addressed(1), Addressed(2), Behind(3, 1), swapped});
  const wg::Key priv = TestKey(0x40);

  std::string text = t.BuildIPCConfig(priv);
  ASSERT_EQ(uapi(sock, "set=1\n" + text + "\n"), "errno=0\n\n") << text;
  // Tells the table that the device took this text, before the next one is built.
  t.TextApplied(text);
  auto peers = peersOf(uapi(sock, "get=1\n\n"));
  EXPECT_EQ(peers, (std::map<std::string, std::set<std::string>>{
                       {HexEncode(TestKey(1)), {"198.18.0.1/32", "fd7a::1/128", "198.18.0.3/32", "fd7a::3/128"}},
                       {HexEncode(TestKey(2)), {"198.18.0.2/32", "fd7a::2/128"}},
                       {HexEncode(TestKey(3)), {}},
                       {HexEncode(TestKey(4)), {"fd7a::44/128", "198.18.0.44/32"}},
                   }));

  t.SetListenPort(51820);  // the namespace's own port space
  // Peers 2 and 4 depart, and the exact map below fails if either is still on the device.
  t.Replace({Addressed(1), Behind(3, 1)});
  text = t.BuildIPCConfig(priv);
  ASSERT_EQ(uapi(sock, "set=1\n" + text + "\n"), "errno=0\n\n") << text;
  t.TextApplied(text);
  std::string got = uapi(sock, "get=1\n\n");
  peers = peersOf(got);
  EXPECT_EQ(peers, (std::map<std::string, std::set<std::string>>{
                       {HexEncode(TestKey(1)), {"198.18.0.1/32", "fd7a::1/128", "198.18.0.3/32", "fd7a::3/128"}},
                       {HexEncode(TestKey(3)), {}},
                   }))
      << got;
  // The newline in the searched text keeps a longer number such as 518200 from matching.
  EXPECT_NE(got.find("listen_port=51820\n"), std::string::npos) << got;
  // Once the removals are applied, the next text must not repeat them.
  EXPECT_EQ(t.BuildIPCConfig(priv).find("remove="), std::string::npos);
}

}  // namespace
}  // namespace holvane::routing
