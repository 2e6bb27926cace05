/*
 * Asks a STUN server which address it sees for a UDP socket. StunBinding builds one request with a
 * random transaction ID and repeats it in rounds of up to 100 ms until the deadline. readResponse
 * judges each datagram and gives an invalid address for anything but a matching success, so stray
 * packets are skipped. All rounds share the ID, so a late answer to an earlier send still counts.
 */
#include "testsupport/stun_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>

#include "base/sys_error.h"

namespace holvane::testsupport {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) { p[0] = v >> 8, p[1] = v & 0xff; }

// The mapped address of a success response to `txid`, or an invalid one.
AddrPort readResponse(const uint8_t* msg, size_t n, const std::array<uint8_t, 12>& txid) {
  if (n < kHeaderSize || be16(msg) != kBindingSuccess) return {};
  uint8_t cookie[4];
  put16(cookie, kMagicCookie >> 16), put16(cookie + 2, kMagicCookie & 0xffff);
  if (std::memcmp(msg + 4, cookie, 4) != 0 || std::memcmp(msg + 8, txid.data(), 12) != 0) return {};
  // Neither the received size nor the length the header declares is trusted alone; the smaller one
  // bounds the walk.
  size_t end = std::min(n, kHeaderSize + be16(msg + 2));
  for (size_t i = kHeaderSize; i + 4 <= end;) {
    uint16_t type = be16(msg + i), len = be16(msg + i + 2);
    const uint8_t* v = msg + i + 4;
    if (i + 4 + len > end) break;
    bool xored = type == kAttrXorMappedAddress;
    if ((xored || type == kAttrMappedAddress) && len >= 8) {
      uint16_t port = be16(v + 2);
      std::array<uint8_t, 16> addr{};
      size_t alen = v[1] == 0x01 ? 4 : 16;
      // An IPv6 address needs 20 bytes of value, so one that claims the family with only 8 is
      // passed over, not read beyond its end.
      if (len >= 4 + alen) {
        std::memcpy(addr.data(), v + 4, alen);
        if (xored) {
          // The port is XORed with the cookie's upper half, 0x2112: 0x83BB on the wire becomes
          // 0xA2A9, port 41641.
          port ^= kMagicCookie >> 16;
          // The cookie covers the first four bytes; the other twelve of an IPv6 address use the
          // transaction ID.
          for (size_t k = 0; k < alen; k++) addr[k] ^= k < 4 ? cookie[k] : txid[k - 4];
        }
        return {IpAddr::FromBytes(std::span<const uint8_t>(addr.data(), alen)), port};
      }
    }
    // Values are padded to four bytes: a length of 5 takes 8, so the step is 12.
    i += 4 + ((len + 3u) & ~3u);
  }
  return {};
}

}  // namespace

Result<AddrPort> StunBinding(const AddrPort& server, std::chrono::milliseconds timeout, uint16_t localPort) {
  int fd = ::socket(server.Addr.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", "", errno));
  // Closes the socket on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_storage local{};
  socklen_t localLen =
      AddrPort{server.Addr.Is4() ? IpAddr::V4(0, 0, 0, 0) : *IpAddr::Parse("::"), localPort}.ToSockaddr(local);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localLen) != 0) return Fail(SysError("bind", "", errno));
  sockaddr_storage to{};
  socklen_t toLen = server.ToSockaddr(to);

  std::array<uint8_t, 12> txid;
  std::random_device rd;
  for (auto& b : txid) b = static_cast<uint8_t>(rd());
  uint8_t req[kHeaderSize] = {};
  // The length field stays zero, as the request has no attributes.
  put16(req, kBindingRequest);
  put16(req + 4, kMagicCookie >> 16), put16(req + 6, kMagicCookie & 0xffff);
  std::memcpy(req + 8, txid.data(), txid.size());

  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A send can fail while the lab's links come up; the next round retries.
    (void)::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), toLen);
    auto round = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    for (;;) {
      // Computed anew after each packet, so strays cannot stretch a round. Less than a millisecond
      // rounds down to zero and ends it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(round - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buf[1500];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      if (AddrPort mapped = readResponse(buf, static_cast<size_t>(n), txid); mapped.Addr.Valid()) return mapped;
    }
  }
  return Fail(Error("no STUN answer from " + server.String()));
}

}  // namespace holvane::testsupport
