/*
 * Opens a TUN interface, settles with the kernel which offloads it gets, and moves batches of IP
 * packets through one non-blocking descriptor. Read drains the descriptor, cuts super-packets into
 * the caller's buffers and keeps leftover segments for its next call; Write sends packets singly
 * or coalesced, and cuts a super-packet again when the kernel rejects it. Both hold fdMu_ shared
 * even while they wait in poll, so Close has to raise the flag and signal the eventfd before it
 * can take that lock exclusively and close the descriptor.
 */
#include "tun/linux_tun.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "base/sys_error.h"
#include "base/text_forms.h"

namespace holvane::tun {

const Error kErrClosed = Error::Named("tun device closed");

namespace {

Result<void> configureLink(const std::string& name, int mtu) {
  // The socket carries no traffic; it is only a handle for the interface ioctls.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(SysError("socket", "", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  if (ioctl(s, SIOCSIFMTU, &ifr) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(s);
    return Fail(SysError("set mtu", name, e));
  }
  // ifr_mtu and ifr_flags share a union, so the flags have to be fetched after the MTU is set;
  // or-ing IFF_UP into the fetched value keeps the flags the link already has.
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

// Opens the device; false in `vnetHdr` when the kernel refused the header.
Result<int> openTun(std::string_view name, bool wantVnetHdr, bool& vnetHdr, std::string& actual) {
  // Tries with the header first if it is wanted, then without. Each round opens a fresh
  // descriptor, and the round without the header returns whatever happens, so the loop never runs
  // out.
  for (bool withHdr : {wantVnetHdr, false}) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("open", "/dev/net/tun", errno));
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (withHdr ? IFF_VNET_HDR : 0));
    if (ioctl(fd, TUNSETIFF, &ifr) == 0) {
      vnetHdr = withHdr;
      // The kernel writes back the name it chose, so a pattern such as "hvt%d" may come back as
      // "hvt0". Later ioctls need this name, not the requested one.
      actual.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
      return fd;
    }
    int e = errno;
    ::close(fd);
    // Only EINVAL on the attempt with the header leads to a second try; other errors, such as
    // missing permission, would not be cured by dropping it.
    if (!withHdr || e != EINVAL) return Fail(SysError("ioctl TUNSETIFF", std::string(name), e));
  }
  return Fail(Error("unreachable"));
}

}  // namespace

// Starts with everything on and clears one flag per word: "tso,,gro" clears tso and gro and skips
// the empty word between them. An unknown word fails the whole list, so no partial result is
// returned.
Result<Offloads> Offloads::Without(std::string_view list) {
  Offloads o;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view word = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (word == "all") {
      o = Offloads{false, false, false, false, false};
    } else if (word == "tso") {
      o.tso = false;
    } else if (word == "uso") {
      o.uso = false;
    } else if (word == "gro") {
      o.gro = false;
    } else if (word == "udp-gso") {
      o.udpGso = false;
    } else if (word == "udp-gro") {
      o.udpGro = false;
    } else if (!word.empty()) {
      return Failf("unknown offload {}", Quote(word));
    }
  }
  return o;
}

Result<std::unique_ptr<LinuxTun>> LinuxTun::Create(std::string_view name, int mtu, Offloads want) {
  // openTun copies the name into a zeroed field of IFNAMSIZ (16) bytes without checking, so at
  // most 15 may pass here; that also leaves room for the terminating NUL.
  if (name.size() >= IFNAMSIZ) return Failf("tun name {} is longer than {} bytes", std::string(name), IFNAMSIZ - 1);
  bool vnetHdr = false;
  std::string actual;
  auto opened = openTun(name, want.Any(), vnetHdr, actual);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  std::vector<std::string> off;
  for (auto [on, what] : {std::pair{want.tso, "tso"},
                          {want.uso, "uso"},
                          {want.gro, "gro"},
                          {want.udpGso, "udp-gso"},
                          {want.udpGro, "udp-gro"}}) {
    if (!on) off.push_back(fmt::format("{} (switched off)", what));
  }
  Offloads active = want;
  // Without the header neither side can describe a super-packet, so all three go off together.
  // Write relies on this: with gro off it never builds a packet whose header writeOne would leave
  // out.
  if (!vnetHdr) active.tso = active.uso = active.gro = false;
  if (want.Any() && !vnetHdr) off.push_back("all (the kernel refused the virtio-net header)");
  if (vnetHdr) {
    // The kernel's answer to each set of offloads, from the widest down.
    unsigned tcp = active.tso ? kTunOffloadCsum | kTunOffloadTso4 | kTunOffloadTso6 : 0;
    unsigned udp = active.uso ? kTunOffloadCsum | kTunOffloadUso4 | kTunOffloadUso6 : 0;
    // If the combined set is refused, uso is given up first and the TCP set is tried alone; only
    // if that fails too does tso go off and the device run with no offloads. A kernel without USO
    // thus still keeps TSO.
    if (ioctl(fd, TUNSETOFFLOAD, tcp | udp) != 0) {
      if (udp != 0) {
        off.push_back(fmt::format("uso ({})", std::strerror(errno)));
        active.uso = false;
      }
      if (ioctl(fd, TUNSETOFFLOAD, tcp) != 0) {
        if (tcp != 0) off.push_back(fmt::format("tso ({})", std::strerror(errno)));
        active.tso = false;
        (void)ioctl(fd, TUNSETOFFLOAD, 0u);
      }
    }
  }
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
  // Close writes to this once and nothing reads it, so it stays readable and wakes every present
  // and later poll.
  int closeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (closeFd < 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("eventfd", "", e));
  }
  return std::unique_ptr<LinuxTun>(
      new LinuxTun(fd, closeFd, actual, mtu, vnetHdr, active, fmt::format("{}", fmt::join(off, ", "))));
}

LinuxTun::LinuxTun(int fd, int closeFd, std::string name, int mtu, bool vnetHdr, Offloads active, std::string off)
    : fd_(fd),
      closeFd_(closeFd),
      name_(std::move(name)),
      mtu_(mtu),
      vnetHdr_(vnetHdr),
      tso_(active.tso),
      uso_(active.uso),
      gro_(active.gro),
      off_(std::move(off)) {
  // Without the header, Read fills the caller's buffers directly and needs no buffer of its own.
  if (vnetHdr_) readBuf_.reset(new uint8_t[kVirtioNetHdrSize + kMaxSuperPacketSize]);
}

LinuxTun::~LinuxTun() {
  (void)Close();
  ::close(closeFd_);
}

std::string LinuxTun::OffloadsOff() const {
  std::lock_guard lk(offMu_);
  return off_;
}

// The two UDP flags are reported as false because they belong to the outer socket, not to this
// device.
Offloads LinuxTun::Active() const { return Offloads{tso_, uso_, gro_.load(), false, false}; }

Result<size_t> LinuxTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
  std::shared_lock lk(fdMu_);
  const size_t n = std::min(bufs.size(), sizes.size());
  if (n == 0) return Fail(Error("tun read called with empty buffers"));
  size_t got = 0;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Fail(kErrClosed);
    // Leftovers go out before anything new is read. takePending stops only when the buffers are
    // full or nothing is pending, so a read below never replaces a half-delivered super-packet.
    if (vnetHdr_) got += takePending(bufs.subspan(got, n - got), sizes.subspan(got, n - got));
    while (got < n) {
      // With the header, into a buffer of its own, to be cut into `bufs`.
      const std::span<uint8_t> into =
          vnetHdr_ ? std::span<uint8_t>(readBuf_.get(), kVirtioNetHdrSize + kMaxSuperPacketSize) : bufs[got];
      ssize_t r = ::read(fd_, into.data(), into.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        // The queue is drained: return what was gathered, or wait in poll if that is nothing.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Packets already gathered are delivered first; a lasting error shows up again on the next
        // call.
        if (got > 0) return got;
        if (closed_.load(std::memory_order_acquire)) return Fail(kErrClosed);
        return Fail(SysError("read", name_, errno));
      }
      if (!vnetHdr_) {
        sizes[got++] = static_cast<size_t>(r);
        continue;
      }
      const std::span<const uint8_t> all(readBuf_.get(), static_cast<size_t>(r));
      auto hdr = VirtioNetHdr::Decode(all);
      if (!hdr) continue;
      // A packet its header does not describe is dropped, as a bad frame would be.
      auto sp = SuperPacket::Parse(*hdr, all.subspan(kVirtioNetHdrSize));
      if (!sp) continue;
      pending_ = *sp;
      pendingNext_ = 0;
      got += takePending(bufs.subspan(got, n - got), sizes.subspan(got, n - got));
    }
    if (got > 0) return got;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {closeFd_, POLLIN, 0}};
    int p = ::poll(fds, 2, -1);
    if (p < 0 && errno != EINTR) return Fail(SysError("poll", name_, errno));
    if (fds[1].revents != 0) return Fail(kErrClosed);
  }
}

// With three segments and two buffers, the first call returns 2 and leaves pendingNext_ at 2; the
// next call hands out the third and clears pending_. A dropped segment uses up its index but not
// the buffer.
size_t LinuxTun::takePending(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
  size_t k = 0;
  while (pending_ && k < bufs.size()) {
    const size_t i = pendingNext_++;
    // Segments are at most the MTU; one that fits no buffer is dropped.
    if (pending_->SegmentSize(i) <= bufs[k].size()) {
      sizes[k] = pending_->WriteSegment(i, bufs[k]);
      ++k;
    }
    if (pendingNext_ == pending_->Count()) pending_.reset();
  }
  return k;
}

Result<void> LinuxTun::writeOne(const VirtioNetHdr& hdr, std::span<const uint8_t> packet) {
  std::array<uint8_t, kVirtioNetHdrSize> head{};
  hdr.Encode(head);
  iovec iov[2] = {{head.data(), head.size()}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  // Without the header the first iovec is skipped, so writev sees the packet alone.
  const int first = vnetHdr_ ? 0 : 1;
  for (;;) {
    ssize_t r = ::writev(fd_, iov + first, 2 - first);
    if (r >= 0) return Ok();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {closeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) >= 0 && fds[1].revents == 0) continue;
      return Fail(kErrClosed);
    }
    return Fail(SysError("write", name_, errno));
  }
}

Result<void> LinuxTun::writeCut(const VirtioNetHdr& hdr, std::span<const uint8_t> packet) {
  auto sp = SuperPacket::Parse(hdr, packet);
  if (!sp) return Fail(sp.error());
  if (!cutBuf_) cutBuf_.reset(new uint8_t[kMaxSuperPacketSize]);
  std::optional<Error> first;
  for (size_t i = 0; i < sp->Count(); i++) {
    const size_t len = sp->WriteSegment(i, {cutBuf_.get(), kMaxSuperPacketSize});
    // Each segment is now an ordinary packet and goes out behind a default header. A failure does
    // not stop the remaining segments; the first error is reported at the end.
    if (auto r = writeOne(VirtioNetHdr{}, {cutBuf_.get(), len}); !r && !first) first = r.error();
  }
  if (first) return Fail(*first);
  return Ok();
}

Result<void> LinuxTun::Write(std::span<const std::span<const uint8_t>> packets) {
  std::shared_lock lk(fdMu_);
  // Checked with fdMu_ held: if the flag is still clear, Close cannot get past its exclusive lock
  // until this call returns, so fd_ stays valid throughout.
  if (closed_.load(std::memory_order_acquire)) return Fail(kErrClosed);
  // Covers the coalescer, plain_ and cutBuf_, and stays held through the sending loop because outs
  // may point into them.
  std::lock_guard wl(writeMu_);
  std::span<const Coalescer::Out> outs;
  if (gro_.load(std::memory_order_relaxed)) {
    outs = coalescer_.Coalesce(packets);
  } else {
    plain_.clear();
    for (const auto& p : packets) plain_.push_back({{}, p});
    outs = plain_;
  }
  std::optional<Error> first;
  for (const auto& o : outs) {
    auto r = writeOne(o.hdr, o.packet);
    // A closed device ends the batch at once; after other errors the remaining packets are still
    // tried.
    if (!r && r.error().Is(kErrClosed)) return r;
    if (!r && o.hdr.gsoType != kVirtioNetGsoNone && ErrnoOf(r.error()) == EINVAL) {
      // The kernel takes no super-packets: from now on, segments as they came.
      gro_.store(false);
      {
        std::lock_guard ol(offMu_);
        off_ +=
            fmt::format("{}gro (the kernel refused a super-packet: {})", off_.empty() ? "" : ", ", r.error().Text());
      }
      r = writeCut(o.hdr, o.packet);
    }
    if (!r && !first) first = r.error();
  }
  if (first) return Fail(*first);
  return Ok();
}

Result<void> LinuxTun::Close() {
  std::lock_guard lk(closeMu_);
  // The exchange lets only the first caller do the work. The flag is set before the event so that
  // new calls fail early, and the event is written before fdMu_ is taken, since a Read waiting in
  // poll without a timeout holds that lock and would otherwise block Close forever.
  if (closed_.exchange(true)) return Ok();
  uint64_t one = 1;
  (void)!::write(closeFd_, &one, sizeof one);
  // A Read or Write in progress wakes on the event and lets go of the descriptor first.
  std::unique_lock fl(fdMu_);
  if (::close(fd_) != 0) return Fail(SysError("close", name_, errno));
  return Ok();
}

}  // namespace holvane::tun
