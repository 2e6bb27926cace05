#include "media/udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "base/sys_error.h"
#include "media/constants.h"

namespace holvane::media {

const Error kErrConnClosed = Error::Named("media: use of closed voice socket");

namespace {

// Error whose text is the system's and which carries the errno.
Error errnoError(int e) { return Error::WithDetail(ErrnoText(e), Errno{e}); }

// Closing a descriptor does not wake a thread blocked on it, and closing it
// under a reader could hand its number to another file. So readers wait in
// poll() beside an eventfd that Close() signals, every operation holds the
// lock shared, and Close() closes the descriptor only under the lock held
// exclusively, once every reader has left.
class UdpConn final : public PacketConn {
 public:
  UdpConn(int fd, int wake, bool v4) : fd_(fd), wake_(wake), v4_(v4) {}
  ~UdpConn() override {
    (void)Close();
    ::close(wake_);
  }

  Result<void> Close() override {
    if (closing_.exchange(true)) return Ok();
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    std::unique_lock lk(mu_);
    ::close(fd_);
    fd_ = -1;
    return Ok();
  }

  Result<std::pair<size_t, AddrPort>> ReadFromUDPAddrPort(const Context& ctx, std::span<uint8_t> buf) override {
    std::shared_lock lk(mu_);
    for (;;) {
      if (fd_ < 0 || closing_) return Fail(kErrConnClosed);
      if (auto err = ctx.Err()) return Fail(*err);
      pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Wrap("poll", errnoError(errno)));
      }
      if (fds[1].revents != 0 || fds[2].revents != 0) continue;  // closed or done: checked above
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        // An ICMP error queued for an earlier send; the socket goes on.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        return Fail(Error::Wrap("recvfrom", errnoError(errno)));
      }
      return std::pair{static_cast<size_t>(n), AddrPort::FromSockaddr(from)};
    }
  }

  Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> data, const AddrPort& to) override {
    if (!to.Addr.Valid() || to.Addr.Is4() != v4_) return Fail(Error("media: address family does not match the socket"));
    std::shared_lock lk(mu_);
    if (fd_ < 0 || closing_) return Fail(kErrConnClosed);
    sockaddr_storage ss;
    socklen_t len = to.ToSockaddr(ss);
    for (;;) {
      ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return Fail(Error::Wrap("sendto", errnoError(errno)));
    }
  }

 private:
  std::shared_mutex mu_;
  std::atomic<bool> closing_{false};
  int fd_;
  const int wake_;
  const bool v4_;
};

Result<std::shared_ptr<PacketConn>> bindUDP(const IpAddr& ip, uint16_t port) {
  if (!ip.Valid()) return Fail(Error("media: invalid VPN address"));
  auto bindError = [&](int e) {
    Error cause = errnoError(e);
    return Fail(Error::WithCause(fmt::format("media: bind {}:{}: {}", ip.String(), port, cause.Text()), cause));
  };
  const int family = ip.Is4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return bindError(errno);
  if (family == AF_INET6) {
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  sockaddr_storage ss;
  socklen_t len = AddrPort{ip, port}.ToSockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return bindError(e);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::Wrap("media: eventfd", errnoError(e)));
  }
  return std::shared_ptr<PacketConn>(std::make_shared<UdpConn>(fd, wake, ip.Is4()));
}

}  // namespace

Result<std::shared_ptr<PacketConn>> BindVoiceUDP(const IpAddr& vpnIP) { return bindUDP(vpnIP, kVoicePort); }

}  // namespace holvane::media
