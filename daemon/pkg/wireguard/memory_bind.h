// An in-memory transport for tests: binds on a shared MemoryNetwork reach
// each other by IP address and port, as over UDP, with the same endpoint
// texts. A filter on the network sees every datagram in flight and can
// drop, change, record or replay it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/queue.h"
#include "wireguard/bind.h"
#include "wireguard/udp_bind.h"

namespace holvane::wireguard {

class MemoryBind;

class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
 public:
  struct Datagram {
    UdpEndpoint from;
    UdpEndpoint to;
    std::vector<uint8_t> data;
  };
  // Returns false to drop the datagram; may change it in place. Calls are
  // serialised, and a filter may not call Deliver itself.
  using Filter = std::function<bool(Datagram&)>;

  static std::shared_ptr<MemoryNetwork> Create() { return std::shared_ptr<MemoryNetwork>(new MemoryNetwork()); }

  // A bind whose sockets will have the address `addr`.
  std::shared_ptr<MemoryBind> NewBind(IpAddr addr);
  void SetFilter(Filter f);
  // Delivers a datagram as if sent from `from` (for tests that inject traffic).
  void Deliver(Datagram d);
  // Datagrams waiting to be received at `to` (0 when nothing is bound
  // there): a test that floods a device paces itself by it.
  size_t Waiting(const UdpEndpoint& to);

 private:
  friend class MemoryBind;
  MemoryNetwork() = default;
  using Queue = BoundedQueue<Datagram>;
  // The receive queue of the socket bound at `dst`, if any.
  std::shared_ptr<Queue> queueAt(const AddrPort& dst);
  std::mutex mu_;
  std::map<AddrPort, std::weak_ptr<Queue>> ports_;
  uint16_t nextPort_ = 40000;
  std::mutex filterMu_;  // held while the filter runs
  Filter filter_;
};

class MemoryBind : public Bind {
 public:
  MemoryBind(std::shared_ptr<MemoryNetwork> net, IpAddr addr);
  ~MemoryBind() override;

  Result<OpenResult> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override;
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return 16; }

  // Moves the open socket to another address, as when a host changes networks.
  void SetAddress(IpAddr addr);
  UdpEndpoint LocalEndpoint() const;
  uint32_t Mark() const;
  // How often Open succeeded: a device that rebinds shows it here.
  int Opens() const;

 private:
  std::shared_ptr<MemoryNetwork> net_;
  mutable std::mutex mu_;
  IpAddr addr_;
  uint16_t port_ = 0;
  uint32_t mark_ = 0;
  int opens_ = 0;
  std::shared_ptr<MemoryNetwork::Queue> queue_;
};

// Receives one datagram with a bind's receive function into `buf` (cut to
// its length) and `ep`; the function's count or error.
inline Result<size_t> ReceiveOne(const ReceiveFunc& fn, std::vector<uint8_t>& buf, EndpointPtr& ep) {
  std::span<uint8_t> bufs[1] = {buf};
  size_t sizes[1] = {0};
  EndpointPtr eps[1];
  auto n = fn(bufs, sizes, eps);
  if (n && *n == 1) {
    buf.resize(sizes[0]);
    ep = eps[0];
  }
  return n;
}

}  // namespace holvane::wireguard
