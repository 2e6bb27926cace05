/*
 * Subscribes to the kernel's IPv4 and IPv6 address notices on a netlink socket and waits for them
 * on a thread of its own. The thread polls that socket together with an eventfd, which the
 * destructor uses to end it. Each wakeup drains the socket and makes at most one callback.
 */
#include "wireguard/address_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"

namespace holvane::wireguard {

Result<std::unique_ptr<AddressWatch>> AddressWatch::Start(std::function<void()> changed) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Fail(SysError("socket", "netlink", errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(SysError("bind", "netlink", e));
  }
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("eventfd", "", e));
  }
  return std::unique_ptr<AddressWatch>(new AddressWatch(fd, stopFd, std::move(changed)));
}

AddressWatch::AddressWatch(int fd, int stopFd, std::function<void()> changed)
    : fd_(fd), stopFd_(stopFd), changed_(std::move(changed)) {
  // Started in the body, once the descriptors and the callback that run uses are set.
  thread_ = std::thread([this] { run(); });
}

AddressWatch::~AddressWatch() {
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // The descriptors may be closed only after the join, since the thread polls them until it ends.
  // A callback in progress finishes first.
  thread_.join();
  ::close(fd_);
  ::close(stopFd_);
}

void AddressWatch::run() {
  // Aligned because the message headers are read in place.
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    bool addressChanged = false;
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The kernel dropped notices for want of room: any of them may
        // have been an address change.
        if (errno == ENOBUFS) addressChanged = true;
        // Usually EAGAIN: the socket is drained.
        break;
      }
      if (n == 0) break;
      size_t len = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) addressChanged = true;
      }
    }
    // Notices that arrive together are one change.
    if (addressChanged) changed_();
  }
}

}  // namespace holvane::wireguard
