// The native transport: UDP over IPv4 and IPv6 on one port, with batched
// receive (recvmmsg) and send (sendmmsg), runs of equal datagrams sent as
// one (UDP segmentation offload), and SO_MARK for policy routing.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "wireguard/bind.h"

namespace holvane::wireguard {

// A UDP destination address and port.
class UdpEndpoint : public Endpoint {
 public:
  UdpEndpoint() = default;
  explicit UdpEndpoint(AddrPort dst) : dst_(dst) {}
  UdpEndpoint(IpAddr ip, uint16_t port) : dst_{ip, port} {}
  // "192.0.2.1:51820", "[2001:db8::1]:51820", "[fe80::1%eth0]:51820" (AddrPort::Parse).
  static Result<std::shared_ptr<UdpEndpoint>> Parse(std::string_view text);
  static std::shared_ptr<UdpEndpoint> FromSockaddr(const sockaddr_storage& sa);

  std::string DstToString() const override { return dst_.String(); }
  // The address bytes followed by the port, big-endian.
  std::string DstToBytes() const override;
  IpAddr DstIP() const override { return dst_.Addr; }
  uint16_t Port() const { return dst_.Port; }
  const AddrPort& Dst() const { return dst_; }
  // The socket address, as an IPv4 or IPv6 sockaddr.
  socklen_t ToSockaddr(sockaddr_storage& sa) const { return dst_.ToSockaddr(sa); }

 private:
  AddrPort dst_;
};

class UdpBind : public Bind {
 public:
  // `gso`: runs of equal datagrams to one destination leave as one send;
  // `gro`: datagrams the kernel joined on receipt are read as one and cut
  // again; each where the kernel allows it.
  explicit UdpBind(bool gso = true, bool gro = true);
  ~UdpBind() override;

  Result<OpenResult> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override;
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override;

  struct Sockets;  // the open sockets, shared with the receive functions

 private:
  std::shared_ptr<Sockets> current() const;

  mutable std::mutex mu_;
  std::shared_ptr<Sockets> sockets_;
  uint32_t mark_ = 0;
  const bool gso_;
  const bool gro_;
};

}  // namespace holvane::wireguard
