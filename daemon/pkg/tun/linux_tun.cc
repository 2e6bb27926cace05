#include "tun/linux_tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "base/sys_error.h"

namespace holvane::tun {

const Error kErrClosed = Error::Named("tun device closed");

namespace {

Result<void> configureLink(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(SysError("socket", "", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  if (ioctl(s, SIOCSIFMTU, &ifr) != 0) {
    int e = errno;
    ::close(s);
    return Fail(SysError("set mtu", name, e));
  }
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    int e = errno;
    ::close(s);
    return Fail(SysError("get flags", name, e));
  }
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
    int e = errno;
    ::close(s);
    return Fail(SysError("set link up", name, e));
  }
  ::close(s);
  return Ok();
}

}  // namespace

Result<std::unique_ptr<LinuxTun>> LinuxTun::Create(std::string_view name, int mtu) {
  if (name.size() >= IFNAMSIZ) return Failf("tun name {} is longer than {} bytes", std::string(name), IFNAMSIZ - 1);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", "/dev/net/tun", errno));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("ioctl TUNSETIFF", std::string(name), e));
  }
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  // Reads wait in poll beside the close event, so the descriptor itself never blocks.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("set non-blocking", actual, e));
  }
  if (auto r = configureLink(actual, mtu); !r) {
    ::close(fd);
    return Fail(r.error());
  }
  int closeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (closeFd < 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("eventfd", "", e));
  }
  return std::unique_ptr<LinuxTun>(new LinuxTun(fd, closeFd, actual, mtu));
}

LinuxTun::LinuxTun(int fd, int closeFd, std::string name, int mtu)
    : fd_(fd), closeFd_(closeFd), name_(std::move(name)), mtu_(mtu) {}

LinuxTun::~LinuxTun() {
  (void)Close();
  ::close(closeFd_);
}

Result<size_t> LinuxTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
  std::shared_lock lk(fdMu_);
  size_t n = std::min(bufs.size(), sizes.size());
  if (n == 0) return Fail(Error("tun read called with empty buffers"));
  size_t got = 0;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Fail(kErrClosed);
    while (got < n) {
      ssize_t r = ::read(fd_, bufs[got].data(), bufs[got].size());
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (got > 0) return got;
        if (closed_.load(std::memory_order_acquire)) return Fail(kErrClosed);
        return Fail(SysError("read", name_, errno));
      }
      sizes[got++] = static_cast<size_t>(r);
    }
    if (got > 0) return got;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {closeFd_, POLLIN, 0}};
    int p = ::poll(fds, 2, -1);
    if (p < 0 && errno != EINTR) return Fail(SysError("poll", name_, errno));
    if (fds[1].revents != 0) return Fail(kErrClosed);
  }
}

Result<void> LinuxTun::Write(std::span<const std::span<const uint8_t>> packets) {
  std::shared_lock lk(fdMu_);
  if (closed_.load(std::memory_order_acquire)) return Fail(kErrClosed);
  std::optional<Error> first;
  for (const auto& p : packets) {
    for (;;) {
      ssize_t r = ::write(fd_, p.data(), p.size());
      if (r >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {closeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) >= 0 && fds[1].revents == 0) continue;
        return Fail(kErrClosed);
      }
      if (!first) first = SysError("write", name_, errno);
      break;
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

Result<void> LinuxTun::Close() {
  std::lock_guard lk(closeMu_);
  if (closed_.exchange(true)) return Ok();
  uint64_t one = 1;
  (void)!::write(closeFd_, &one, sizeof one);
  // A Read or Write in progress wakes on the event and lets go of the descriptor first.
  std::unique_lock fl(fdMu_);
  if (::close(fd_) != 0) return Fail(SysError("close", name_, errno));
  return Ok();
}

}  // namespace holvane::tun
