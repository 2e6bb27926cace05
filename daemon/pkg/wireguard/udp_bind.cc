#include "wireguard/udp_bind.h"

#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <unordered_map>

#include "base/sys_error.h"
#include "wireguard/constants.h"

namespace holvane::wireguard {

namespace {

// Socket buffers large enough for a burst of full batches; set with the
// privileged option where allowed, so the system limit does not cut them.
constexpr int kSocketBufferSize = 7 << 20;
// How often a random port is tried before giving up on a free pair.
constexpr int kRandomPortTries = 100;
// Datagrams sent back to back to one destination, at most. A receiver with
// the system's default socket buffer (212992 bytes: about 90 full
// datagrams at their size inside the kernel, so wireguard-go's) overflows
// on a longer burst, however fast it reads on average: its reader, woken by
// the first datagram, often waits for this very CPU. After each burst the
// sender yields, so the reader drains its socket before the next one.
constexpr size_t kSendBurst = 32;
// A run of equal datagrams leaves as one send (UDP_SEGMENT) of at most the
// largest UDP payload; the kernel cuts it into the datagrams.
constexpr size_t kMaxSegmentedBytes = 65507;

}  // namespace

Result<std::shared_ptr<UdpEndpoint>> UdpEndpoint::Parse(std::string_view text) {
  auto dst = AddrPort::Parse(text);
  if (!dst) return Fail(dst.error());
  return std::make_shared<UdpEndpoint>(*dst);
}

std::shared_ptr<UdpEndpoint> UdpEndpoint::FromSockaddr(const sockaddr_storage& sa) {
  return std::make_shared<UdpEndpoint>(AddrPort::FromSockaddr(sa));
}

std::string UdpEndpoint::DstToBytes() const {
  auto b = dst_.Addr.Bytes();
  std::string out(reinterpret_cast<const char*>(b.data()), b.size());
  out.push_back(static_cast<char>(dst_.Port >> 8));
  out.push_back(static_cast<char>(dst_.Port & 0xff));
  return out;
}

struct UdpBind::Sockets {
  int v4 = -1;
  int v6 = -1;
  int closeFd = -1;  // an eventfd that wakes blocked receivers and senders
  uint16_t port = 0;
  // Equal datagrams leave as one send; off where the kernel or a path
  // refuses it.
  std::atomic<bool> gso{false};
  std::atomic<bool> closed{false};
  // Receivers and senders inside a system call on the sockets. Close waits
  // for them to leave before it frees the descriptors, so the port is free
  // again when Close returns and no call ever meets a reused descriptor.
  std::atomic<int> active{0};

  bool enter() {
    active.fetch_add(1);
    if (closed.load()) {
      leave();
      return false;
    }
    return true;
  }
  void leave() {
    if (active.fetch_sub(1) == 1) active.notify_all();
  }
  // Leaves when it goes out of scope.
  struct Visit {
    Sockets& s;
    ~Visit() { s.leave(); }
  };
  void shutdown() {
    closed.store(true);
    uint64_t one = 1;
    (void)!::write(closeFd, &one, sizeof one);
    for (int a = active.load(); a != 0; a = active.load()) active.wait(a);
    for (int* fd : {&v4, &v6}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  ~Sockets() {
    for (int fd : {v4, v6, closeFd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Waits until `fd` is ready for `events` or the sockets close; false when closed.
  bool wait(int fd, short events) const {
    pollfd fds[2] = {{fd, events, 0}, {closeFd, POLLIN, 0}};
    for (;;) {
      if (closed.load(std::memory_order_acquire)) return false;
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0 || closed.load(std::memory_order_acquire)) return false;
      return true;
    }
  }
};

namespace {

Result<int> openSocket(int family, uint16_t port, uint32_t mark) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", "", errno));
  auto fail = [&](const char* op) {
    int e = errno;
    ::close(fd);
    return Fail(SysError(op, "", e));
  };
  int one = 1;
  if (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return fail("setsockopt IPV6_V6ONLY");
  }
  if (mark != 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return fail("setsockopt SO_MARK");
  int size = kSocketBufferSize;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  sockaddr_storage sa{};
  socklen_t len;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(sa);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    len = sizeof in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail("bind");
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return AddrPort::FromSockaddr(sa).Port;
}

// The receive state of one socket, owned by its receive thread. Endpoints
// of recent senders are kept, so a steady stream allocates none.
struct Receiver {
  std::shared_ptr<UdpBind::Sockets> sockets;
  int fd;
  std::array<mmsghdr, kMaxBatchSize> msgs{};
  std::array<iovec, kMaxBatchSize> iovs{};
  std::array<sockaddr_storage, kMaxBatchSize> addrs{};

  // Receive coalescing (UDP_GRO): the messages read, and how far they have
  // been cut into the device's buffers.
  bool gro = false;
  std::unique_ptr<uint8_t[]> groBuf;
  union Control {
    cmsghdr align;
    uint8_t b[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kGroMessages> controls{};
  struct Joined {
    size_t len = 0, segment = 0;
    EndpointPtr from;
  };
  std::array<Joined, kGroMessages> joined;
  size_t joinedCount = 0, nextJoined = 0, nextOffset = 0;

  struct AddrKey {
    std::array<uint8_t, 24> b{};
    bool operator==(const AddrKey&) const = default;
  };
  struct AddrHash {
    size_t operator()(const AddrKey& k) const {
      uint64_t h = 1469598103934665603ULL;
      for (uint8_t x : k.b) h = (h ^ x) * 1099511628211ULL;
      return h;
    }
  };
  static constexpr size_t kMaxCachedEndpoints = 4096;
  std::unordered_map<AddrKey, EndpointPtr, AddrHash> cache;

  EndpointPtr endpointFor(const sockaddr_storage& sa) {
    AddrKey k;
    if (sa.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
      k.b[0] = 4;
      std::memcpy(&k.b[1], &in.sin_port, 2);
      std::memcpy(&k.b[3], &in.sin_addr, 4);
    } else {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
      k.b[0] = 6;
      std::memcpy(&k.b[1], &in6.sin6_port, 2);
      std::memcpy(&k.b[3], in6.sin6_addr.s6_addr, 16);
      uint32_t scope = in6.sin6_scope_id;
      std::memcpy(&k.b[19], &scope, 4);
    }
    auto it = cache.find(k);
    if (it != cache.end()) return it->second;
    if (cache.size() >= kMaxCachedEndpoints) cache.clear();
    EndpointPtr ep = UdpEndpoint::FromSockaddr(sa);
    cache.emplace(k, ep);
    return ep;
  }

  // Sets message i up to read into `into`, with room for a control message where given.
  void prepare(size_t i, std::span<uint8_t> into, std::span<uint8_t> control = {}) {
    iovs[i] = {into.data(), into.size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_control = control.empty() ? nullptr : control.data();
    msgs[i].msg_hdr.msg_controllen = control.size();
  }

  // Reads up to `n` prepared messages, waiting for the first; how many came.
  Result<size_t> readMessages(size_t n) {
    if (!sockets->enter()) return Fail(kErrNetClosed);
    UdpBind::Sockets::Visit visit{*sockets};
    for (;;) {
      int got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
      if (got > 0) return static_cast<size_t>(got);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!sockets->wait(fd, POLLIN)) return Fail(kErrNetClosed);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (sockets->closed.load(std::memory_order_acquire)) return Fail(kErrNetClosed);
      return Fail(SysError("recvmmsg", "", errno));
    }
  }

  Result<size_t> receive(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                         std::span<EndpointPtr> eps) {
    size_t n = std::min({packets.size(), sizes.size(), eps.size(), kMaxBatchSize});
    if (n == 0) return Fail(Error("udp receive called with empty buffers"));
    if (gro) return receiveJoined(packets.first(n), sizes.first(n), eps.first(n));
    for (size_t i = 0; i < n; ++i) prepare(i, packets[i]);
    auto got = readMessages(n);
    if (!got) return got;
    for (size_t i = 0; i < *got; ++i) {
      // A truncated datagram is reported with size 0, which the device drops.
      sizes[i] = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
      eps[i] = endpointFor(addrs[i]);
    }
    return got;
  }

  // Cuts what is left of the joined messages into the device's buffers.
  size_t cutJoined(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes, std::span<EndpointPtr> eps) {
    size_t got = 0;
    while (nextJoined < joinedCount && got < packets.size()) {
      const Joined& j = joined[nextJoined];
      const size_t len = std::min(j.segment, j.len - nextOffset);
      const uint8_t* from = groBuf.get() + nextJoined * kMaxMessageSize + nextOffset;
      // One too large for its buffer is reported with size 0, which the device drops.
      const bool fits = len <= packets[got].size();
      if (fits) std::memcpy(packets[got].data(), from, len);
      sizes[got] = fits ? len : 0;
      eps[got] = j.from;
      ++got;
      nextOffset += len;
      if (nextOffset >= j.len) {
        ++nextJoined;
        nextOffset = 0;
      }
    }
    return got;
  }

  Result<size_t> receiveJoined(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                               std::span<EndpointPtr> eps) {
    if (size_t got = cutJoined(packets, sizes, eps); got > 0) return got;
    for (size_t i = 0; i < kGroMessages; ++i) {
      prepare(i, {groBuf.get() + i * kMaxMessageSize, kMaxMessageSize}, controls[i].b);
    }
    auto got = readMessages(kGroMessages);
    if (!got) return got;
    for (size_t i = 0; i < *got; ++i) {
      Joined& j = joined[i];
      j.len = msgs[i].msg_len;
      // The size of each datagram in a joined message; a lone one has none.
      j.segment = j.len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
          if (seg > 0) j.segment = static_cast<size_t>(seg);
        }
      }
      if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) || j.len == 0) j.len = j.segment = 0;
      j.from = endpointFor(addrs[i]);
    }
    joinedCount = *got;
    nextJoined = nextOffset = 0;
    // An empty or truncated message stands for one datagram, of size 0.
    return cutJoined(packets, sizes, eps);
  }
};

}  // namespace

UdpBind::UdpBind(bool gso, bool gro) : gso_(gso), gro_(gro) {}

UdpBind::~UdpBind() { (void)Close(); }

std::shared_ptr<UdpBind::Sockets> UdpBind::current() const {
  std::lock_guard lk(mu_);
  return sockets_;
}

Result<OpenResult> UdpBind::Open(uint16_t port) {
  std::lock_guard lk(mu_);
  if (sockets_) return Fail(Error("udp bind: already open"));
  auto s = std::make_shared<Sockets>();
  s->closeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->closeFd < 0) return Fail(SysError("eventfd", "", errno));

  int tries = port == 0 ? kRandomPortTries : 1;
  Error lastErr("udp bind: no address family available");
  for (int attempt = 0; attempt < tries; ++attempt) {
    uint16_t p = port;
    auto v4 = openSocket(AF_INET, p, mark_);
    if (!v4 && ErrnoOf(v4.error()) != EAFNOSUPPORT) return Fail("listen udp4", v4.error());
    if (v4) p = boundPort(*v4);
    auto v6 = openSocket(AF_INET6, p, mark_);
    if (!v6) {
      int e = ErrnoOf(v6.error());
      if (e == EAFNOSUPPORT || e == EADDRNOTAVAIL) {
        if (!v4) return Fail("listen udp", v6.error());
      } else {
        if (v4) ::close(*v4);
        lastErr = Error::Wrap("listen udp6", v6.error());
        if (e == EADDRINUSE && port == 0) continue;  // the random port is taken for IPv6: try another
        return Fail(lastErr);
      }
    }
    s->v4 = v4 ? *v4 : -1;
    s->v6 = v6 ? *v6 : -1;
    if (gso_) {
      int size = 0;
      socklen_t len = sizeof size;
      s->gso.store(getsockopt(s->v4 >= 0 ? s->v4 : s->v6, SOL_UDP, UDP_SEGMENT, &size, &len) == 0);
    }
    s->port = v4 ? p : boundPort(*v6);
    OpenResult out;
    out.port = s->port;
    for (int fd : {s->v4, s->v6}) {
      if (fd < 0) continue;
      auto r = std::make_shared<Receiver>();
      r->sockets = s;
      r->fd = fd;
      int on = 1;
      r->gro = gro_ && setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
      if (r->gro) r->groBuf.reset(new uint8_t[kGroMessages * kMaxMessageSize]);
      out.receivers.push_back([r](std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                                  std::span<EndpointPtr> eps) { return r->receive(packets, sizes, eps); });
    }
    sockets_ = std::move(s);
    return out;
  }
  return Fail(lastErr);
}

Result<void> UdpBind::Close() {
  std::shared_ptr<Sockets> s;
  {
    std::lock_guard lk(mu_);
    s.swap(sockets_);
  }
  if (!s) return Ok();
  s->shutdown();
  return Ok();
}

Result<void> UdpBind::SetMark(uint32_t mark) {
  std::lock_guard lk(mu_);
  mark_ = mark;
  if (!sockets_) return Ok();
  for (int fd : {sockets_->v4, sockets_->v6}) {
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      return Fail(SysError("setsockopt SO_MARK", "", errno));
    }
  }
  return Ok();
}

Result<void> UdpBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  auto* udp = dynamic_cast<const UdpEndpoint*>(&ep);
  if (udp == nullptr) return Fail(Errorf("udp bind: cannot send to endpoint {}", ep.DstToString()));
  auto s = current();
  if (!s || !s->enter()) return Fail(kErrNetClosed);
  Sockets::Visit visit{*s};
  int fd = udp->DstIP().Is4() ? s->v4 : s->v6;
  if (fd < 0) return Fail(Errorf("udp bind: no socket for {}", udp->DstToString()));

  sockaddr_storage sa;
  socklen_t salen = udp->ToSockaddr(sa);
  thread_local std::array<mmsghdr, kSendBurst> msgs;
  thread_local std::array<iovec, kSendBurst> iovs;
  thread_local std::array<size_t, kSendBurst> counts;  // datagrams in each message
  union Control {
    cmsghdr align;
    uint8_t b[CMSG_SPACE(sizeof(uint16_t))];
  };
  thread_local std::array<Control, kSendBurst> controls;
  size_t done = 0;
  while (done < bufs.size()) {
    if (done > 0) ::sched_yield();  // between bursts (kSendBurst)
    const size_t n = std::min(bufs.size() - done, kSendBurst);
    const bool gso = s->gso.load(std::memory_order_relaxed);
    size_t nmsgs = 0;
    for (size_t i = 0; i < n;) {
      // A run: datagrams of the first one's size, the last of it maybe shorter.
      const size_t size = bufs[done + i].size();
      size_t k = 1, bytes = size;
      while (gso && i + k < n && bufs[done + i + k - 1].size() == size && bufs[done + i + k].size() <= size &&
             bytes + bufs[done + i + k].size() <= kMaxSegmentedBytes) {
        bytes += bufs[done + i + k].size();
        ++k;
      }
      for (size_t j = 0; j < k; ++j) {
        const auto& b = bufs[done + i + j];
        iovs[i + j] = {const_cast<uint8_t*>(b.data()), b.size()};
      }
      mmsghdr& m = msgs[nmsgs];
      m = {};
      m.msg_hdr.msg_iov = &iovs[i];
      m.msg_hdr.msg_iovlen = k;
      m.msg_hdr.msg_name = &sa;
      m.msg_hdr.msg_namelen = salen;
      if (k > 1) {
        m.msg_hdr.msg_control = controls[nmsgs].b;
        m.msg_hdr.msg_controllen = sizeof controls[nmsgs].b;
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t seg = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      counts[nmsgs++] = k;
      i += k;
    }
    int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(nmsgs), MSG_DONTWAIT);
    if (sent > 0) {
      for (int m = 0; m < sent; ++m) done += counts[static_cast<size_t>(m)];
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!s->wait(fd, POLLOUT)) return Fail(kErrNetClosed);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // A path that cannot cut a send (no checksum offload on its device)
    // refuses it: from now on, one datagram per message.
    if (sent < 0 && gso && (errno == EIO || errno == EINVAL) && counts[0] > 1) {
      s->gso.store(false);
      continue;
    }
    return Fail(SysError("sendmmsg", udp->DstToString(), errno));
  }
  return Ok();
}

Result<EndpointPtr> UdpBind::ParseEndpoint(std::string_view text) {
  auto ep = UdpEndpoint::Parse(text);
  if (!ep) return Fail(ep.error());
  return EndpointPtr(*ep);
}

size_t UdpBind::BatchSize() const { return kMaxBatchSize; }

}  // namespace holvane::wireguard
