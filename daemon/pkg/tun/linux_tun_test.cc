// The Linux TUN device in a network namespace made by the test: MTU and
// link state at creation, packets routed to it are read whole, packets
// written to it reach the namespace's sockets, super-datagrams are read as
// whole datagrams, and Close wakes a reader; what moves packets runs with
// each segmentation offload switched off in turn.
#include "tun/linux_tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <tuple>

#include "base/command.h"
#include "testsupport/reaper.h"

namespace holvane::tun {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";

class LinuxTunTest : public ::testing::Test {
 protected:
  std::string ns = "hvtun" + std::to_string(getpid());
  std::string name = "hvt" + std::to_string(getpid());
  int oldNs = -1;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_TRUE(RunCommand(kIp, {"netns", "add", ns}));
    testsupport::WatchNetns(ns);
    // This test's thread works inside the namespace; the rest of the process does not.
    oldNs = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
  }
  void TearDown() override {
    if (oldNs >= 0) {
      setns(oldNs, CLONE_NEWNET);
      close(oldNs);
    }
    if (RunCommand(kIp, {"netns", "del", ns})) testsupport::ForgetNetns(ns);
  }
};

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The device tests that move packets run with each offload switched off
// in turn (what HOLVANE_OFFLOAD_OFF names), and with none.
class LinuxTunSwitch : public LinuxTunTest, public ::testing::WithParamInterface<const char*> {
 protected:
  Result<std::unique_ptr<LinuxTun>> create() {
    auto t = LinuxTun::Create(name, kDefaultMTU, Offloads::Without(GetParam()).value());
    if (!t) return t;
    // What was switched off is off and named so; the rest stays on, but
    // for what the kernel refused (UDP segmentation is newer than TCP's),
    // which is named with the reason.
    const Offloads want = Offloads::Without(GetParam()).value();
    const Offloads active = (*t)->Active();
    const std::string off = (*t)->OffloadsOff();
    for (auto [w, a, what] :
         {std::tuple{want.tso, active.tso, "tso"}, {want.uso, active.uso, "uso"}, {want.gro, active.gro, "gro"}}) {
      SCOPED_TRACE(what);
      if (!w) {
        EXPECT_FALSE(a);
        EXPECT_NE(off.find(std::string(what) + " (switched off)"), std::string::npos) << off;
      } else if (!a) {
        EXPECT_NE(off.find(std::string(what) + " ("), std::string::npos) << off;
      }
    }
    if (want.tso) {
      EXPECT_TRUE(active.tso) << off;
    }
    return t;
  }
};

INSTANTIATE_TEST_SUITE_P(Off, LinuxTunSwitch, ::testing::Values("", "tso", "uso", "gro", "all"),
                         [](const auto& info) { return *info.param == '\0' ? std::string("none") : info.param; });

TEST_P(LinuxTunSwitch, ReadsAndWritesWholePackets) {
  auto t = create();
  ASSERT_TRUE(t) << t.error().Text();
  LinuxTun& tun = **t;
  EXPECT_EQ(tun.Name(), name);
  EXPECT_EQ(tun.MTU(), kDefaultMTU);
  auto link = RunCommand(kIp, {"-n", ns, "link", "show", name});
  ASSERT_TRUE(link);
  EXPECT_NE(link->out.find("mtu 1280"), std::string::npos) << link->out;
  EXPECT_NE(link->out.find(",UP"), std::string::npos) << link->out;
  ASSERT_TRUE(RunCommand(kIp, {"-n", ns, "addr", "add", "10.77.0.1/24", "dev", name}));

  // A datagram to the tunnel's subnet comes out of the device as one IPv4 packet.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
  ASSERT_EQ(sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  std::vector<uint8_t> buf(2000);
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1];
  for (;;) {
    auto n = tun.Read(bufs, sizes);
    ASSERT_TRUE(n) << n.error().Text();
    // The kernel may send other packets first (router solicitations and the like).
    if (sizes[0] == 32 && buf[0] == 0x45 && buf[9] == 17) break;
  }
  EXPECT_EQ(std::string(buf.begin() + 28, buf.begin() + 32), "ping");
  EXPECT_EQ(buf[16], 10);
  EXPECT_EQ(buf[19], 2);
  close(s);

  // A packet written to the device reaches a socket of the namespace.
  int r = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(7777);
  inet_pton(AF_INET, "10.77.0.1", &at.sin_addr);
  ASSERT_EQ(bind(r, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  std::vector<uint8_t> p = {0x45, 0, 0, 33,   0,    0,    0,    0, 64, 17, 0, 0,   10,  77,  0,   2,  10,
                            77,   0, 1, 0x1e, 0x61, 0x1e, 0x61, 0, 13, 0,  0, 'h', 'e', 'l', 'l', 'o'};
  uint16_t c = checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  std::span<const uint8_t> out[] = {p};
  ASSERT_TRUE(tun.Write(out));
  timeval tv{10, 0};
  setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char got[16] = {};
  EXPECT_EQ(recv(r, got, sizeof got, 0), 5);
  EXPECT_STREQ(got, "hello");
  close(r);
}

TEST_F(LinuxTunTest, CloseWakesABlockedRead) {
  auto t = LinuxTun::Create(name);
  ASSERT_TRUE(t) << t.error().Text();
  Result<size_t> result = 0;
  std::thread reader([&] {
    std::vector<uint8_t> buf(2000);
    std::span<uint8_t> bufs[] = {buf};
    size_t sizes[1];
    // Reads until the device closes (the kernel may send a packet or two first).
    for (;;) {
      result = (*t)->Read(bufs, sizes);
      if (!result) return;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE((*t)->Close());
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kErrClosed));
  EXPECT_TRUE((*t)->Close()) << "closing twice does nothing";
  EXPECT_FALSE(RunCommand(kIp, {"-n", ns, "link", "show", name})) << "the interface is gone";
}

TEST_F(LinuxTunTest, NameTooLong) {
  auto t = LinuxTun::Create("a-name-far-too-long-for-linux");
  EXPECT_FALSE(t);
}

// A datagram sent as one super-datagram (UDP_SEGMENT) to the tunnel's
// subnet comes out as whole datagrams of the segment size, with their
// lengths and checksums right, whether the kernel hands it over whole
// (offload) or cuts it itself.
TEST_P(LinuxTunSwitch, SuperDatagramsAreReadAsWholeDatagrams) {
  auto t = create();
  ASSERT_TRUE(t) << t.error().Text();
  LinuxTun& tun = **t;
  ASSERT_TRUE(RunCommand(kIp, {"-n", ns, "addr", "add", "10.77.0.1/24", "dev", name}));
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  int seg = 1000;
  ASSERT_EQ(setsockopt(s, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7777);
  inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
  std::vector<uint8_t> data(4500);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4500);
  close(s);

  std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(2000));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  size_t sizes[8];
  std::vector<std::vector<uint8_t>> got;
  while (got.size() < 5) {
    auto n = tun.Read(bufs, sizes);
    ASSERT_TRUE(n) << n.error().Text();
    for (size_t i = 0; i < *n; i++) {
      const auto& p = store[i];
      // Only this test's datagrams (the kernel may send its own packets first).
      if (sizes[i] >= 28 && p[0] == 0x45 && p[9] == 17 && p[22] == 0x1e && p[23] == 0x61)
        got.emplace_back(p.begin(), p.begin() + static_cast<long>(sizes[i]));
    }
  }
  ASSERT_EQ(got.size(), 5u);
  for (size_t k = 0; k < 5; k++) {
    SCOPED_TRACE("datagram " + std::to_string(k));
    const auto& p = got[k];
    const size_t len = k < 4 ? 1000 : 500;
    ASSERT_EQ(p.size(), 28 + len);
    EXPECT_EQ(p[2] << 8 | p[3], static_cast<int>(p.size()));
    EXPECT_EQ(checksum(p.data(), 20), 0) << "IPv4 header checksum";
    EXPECT_EQ(p[24] << 8 | p[25], static_cast<int>(8 + len)) << "UDP length";
    // The UDP checksum over the pseudo-header and the datagram.
    std::vector<uint8_t> pseudo(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 17, static_cast<uint8_t>((8 + len) >> 8), static_cast<uint8_t>(8 + len)});
    pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
    if (pseudo.size() % 2) pseudo.push_back(0);
    EXPECT_EQ(checksum(pseudo.data(), pseudo.size()), 0) << "UDP checksum";
    EXPECT_TRUE(std::equal(p.begin() + 28, p.end(), data.begin() + static_cast<long>(k * 1000)));
  }
  ASSERT_TRUE(tun.Close());
  t->reset();
}

}  // namespace
}  // namespace holvane::tun
