// The Linux TUN device in a network namespace made by the test: MTU and
// link state at creation, packets routed to it are read whole, packets
// written to it reach the namespace's sockets, and Close wakes a reader.
#include "tun/linux_tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/command.h"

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
    (void)RunCommand(kIp, {"netns", "del", ns});
  }
};

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

TEST_F(LinuxTunTest, ReadsAndWritesWholePackets) {
  auto t = LinuxTun::Create(name);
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

}  // namespace
}  // namespace holvane::tun
