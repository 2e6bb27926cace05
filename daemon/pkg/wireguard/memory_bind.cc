/*
 * Carries datagrams between binds through bounded queues that the network finds by address and
 * port. Send passes each buffer to Deliver, which runs the filter and then pushes to the
 * destination's queue; the receive function made by Open pops from it. Where both locks are
 * needed, a bind's own mutex is taken before the network's.
 */
#include "wireguard/memory_bind.h"

#include <cerrno>
#include <cstring>

#include "base/sys_error.h"

namespace holvane::wireguard {

namespace {
constexpr size_t kMemoryQueueSize = 4096;
}

std::shared_ptr<MemoryBind> MemoryNetwork::NewBind(IpAddr addr) {
  return std::make_shared<MemoryBind>(shared_from_this(), addr);
}

void MemoryNetwork::SetFilter(Filter f) {
  // Waits for filter calls in flight: once it returns, the old filter is never called again.
  std::lock_guard lk(filterMu_);
  filter_ = std::move(f);
}

void MemoryNetwork::Deliver(Datagram d) {
  {
    std::lock_guard fl(filterMu_);
    if (filter_ && !filter_(d)) return;
  }
  // The lookup comes after the filter, so a changed destination takes effect. The push result is
  // ignored, so the sender is not told whether the datagram was queued.
  if (auto q = queueAt(d.to.Dst())) q->TryPush(std::move(d));
}

std::shared_ptr<MemoryNetwork::Queue> MemoryNetwork::queueAt(const AddrPort& dst) {
  std::lock_guard lk(mu_);
  auto it = ports_.find(dst);
  // The map holds weak pointers, so an entry whose queue is gone yields null, just like an unbound
  // port.
  return it == ports_.end() ? nullptr : it->second.lock();
}

size_t MemoryNetwork::Waiting(const UdpEndpoint& to) {
  auto q = queueAt(to.Dst());
  return q ? q->Size() : 0;
}

MemoryBind::MemoryBind(std::shared_ptr<MemoryNetwork> net, IpAddr addr) : net_(std::move(net)), addr_(addr) {}

MemoryBind::~MemoryBind() { (void)Close(); }

Result<OpenResult> MemoryBind::Open(uint16_t port) {
  std::lock_guard lk(mu_);
  if (queue_) return Fail(Error("memory bind: already open"));
  auto q = std::make_shared<MemoryNetwork::Queue>(kMemoryQueueSize);
  {
    std::lock_guard nl(net_->mu_);
    // Port 0 asks for a free one: the search starts at nextPort_ and skips ports this address
    // already has in the map. An explicit port may replace an expired entry.
    if (port == 0) {
      while (net_->ports_.count({addr_, net_->nextPort_}) != 0) ++net_->nextPort_;
      port = net_->nextPort_++;
    } else if (auto it = net_->ports_.find({addr_, port}); it != net_->ports_.end() && !it->second.expired()) {
      // As the UDP bind reports it, so callers tell a taken port from other failures.
      return Fail(Error::WithDetail(fmt::format("memory bind: port {} in use", port), Errno{EADDRINUSE}));
    }
    net_->ports_[{addr_, port}] = q;
  }
  queue_ = q;
  port_ = port;
  ++opens_;
  OpenResult out;
  out.port = port;
  // The function holds the queue itself, not the bind, so it stays valid after Close and then
  // reports the closed error.
  out.receivers.push_back([q](std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                              std::span<EndpointPtr> eps) -> Result<size_t> {
    size_t n = std::min({packets.size(), sizes.size(), eps.size()});
    if (n == 0) return Fail(Error("memory receive called with empty buffers"));
    // Only the first pop blocks; the loop then takes what is already waiting. With 16 slots and 3
    // datagrams queued, it returns 3.
    auto first = q->Pop(Context::Background());
    if (!first) return Fail(kErrNetClosed);
    size_t got = 0;
    for (std::optional<MemoryNetwork::Datagram> d = std::move(first); d && got < n;) {
      if (d->data.size() <= packets[got].size()) {
        std::copy(d->data.begin(), d->data.end(), packets[got].begin());
        sizes[got] = d->data.size();
      } else {
        // A datagram too large for its buffer still uses a slot, with size 0.
        sizes[got] = 0;
      }
      eps[got] = std::make_shared<UdpEndpoint>(d->from);
      ++got;
      // Popping with no slot left would lose the datagram.
      if (got < n) d = q->TryPop();
    }
    return got;
  });
  return out;
}

Result<void> MemoryBind::Close() {
  std::shared_ptr<MemoryNetwork::Queue> q;
  {
    std::lock_guard lk(mu_);
    q.swap(queue_);
    // A repeated Close finds no queue and leaves the map alone, where another bind may since have
    // taken the port.
    if (q) {
      std::lock_guard nl(net_->mu_);
      net_->ports_.erase({addr_, port_});
    }
  }
  if (q) q->Close();
  return Ok();
}

Result<void> MemoryBind::SetMark(uint32_t mark) {
  std::lock_guard lk(mu_);
  mark_ = mark;
  return Ok();
}

int MemoryBind::Opens() const {
  std::lock_guard lk(mu_);
  return opens_;
}

uint32_t MemoryBind::Mark() const {
  std::lock_guard lk(mu_);
  return mark_;
}

Result<void> MemoryBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  auto* to = dynamic_cast<const UdpEndpoint*>(&ep);
  if (to == nullptr) return Fail(Errorf("memory bind: cannot send to endpoint {}", ep.DstToString()));
  UdpEndpoint from = LocalEndpoint();
  {
    std::lock_guard lk(mu_);
    if (!queue_) return Fail(kErrNetClosed);
  }
  for (const auto& b : bufs) {
    net_->Deliver(MemoryNetwork::Datagram{from, *to, std::vector<uint8_t>(b.begin(), b.end())});
  }
  return Ok();
}

Result<EndpointPtr> MemoryBind::ParseEndpoint(std::string_view text) {
  auto ep = UdpEndpoint::Parse(text);
  if (!ep) return Fail(ep.error());
  return EndpointPtr(*ep);
}

void MemoryBind::SetAddress(IpAddr addr) {
  std::lock_guard lk(mu_);
  if (queue_) {
    std::lock_guard nl(net_->mu_);
    net_->ports_.erase({addr_, port_});
    // The same queue moves to the new key, so waiting datagrams and the running receive function
    // carry on.
    net_->ports_[{addr, port_}] = queue_;
  }
  addr_ = addr;
}

UdpEndpoint MemoryBind::LocalEndpoint() const {
  std::lock_guard lk(mu_);
  return UdpEndpoint(addr_, port_);
}

}  // namespace holvane::wireguard
