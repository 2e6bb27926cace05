#include "ice/poll_set.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace holvane::ice {

namespace {

uint32_t toEpoll(gushort events) {
  uint32_t e = 0;
  if (events & G_IO_IN) e |= EPOLLIN;
  if (events & G_IO_OUT) e |= EPOLLOUT;
  if (events & G_IO_PRI) e |= EPOLLPRI;
  return e;
}

gushort fromEpoll(uint32_t e) {
  gushort r = 0;
  if (e & EPOLLIN) r |= G_IO_IN;
  if (e & EPOLLOUT) r |= G_IO_OUT;
  if (e & EPOLLPRI) r |= G_IO_PRI;
  if (e & EPOLLERR) r |= G_IO_ERR;
  if (e & EPOLLHUP) r |= G_IO_HUP;
  return r;
}

// Bumped by SocketsChanged; each loop thread's PollSet compares it with
// the value it saw last.
std::atomic<uint64_t> socketGeneration{0};

}  // namespace

PollSet::PollSet() = default;

PollSet::~PollSet() {
  if (ep_ >= 0) ::close(ep_);
}

void PollSet::reset() {
  if (ep_ >= 0) ::close(ep_);
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  for (Slot& s : slots_) s.registered = false;
  last_.clear();
  // Without a set every call is an ordinary poll, and the next one tries
  // again to make one.
  afresh_ = ep_ < 0;
}

PollSet::Slot& PollSet::slot(int fd) {
  if (static_cast<size_t>(fd) >= slots_.size()) slots_.resize(static_cast<size_t>(fd) + 1);
  return slots_[static_cast<size_t>(fd)];
}

bool PollSet::sameAsLast(const GPollFD* fds, guint n) const {
  if (n != last_.size()) return false;
  for (guint i = 0; i < n; i++) {
    if (fds[i].fd != last_[i].fd || fds[i].events != last_[i].events) return false;
  }
  return true;
}

// Registers what this list asks for (a descriptor listed twice, the union
// of its events) and drops what the last list had and this one lacks, so
// that the set never holds a descriptor GLib no longer watches. False when
// epoll refused a descriptor.
bool PollSet::registerList(const GPollFD* fds, guint n) {
  stamp_++;
  for (guint i = 0; i < n; i++) {
    if (fds[i].fd < 0) continue;
    Slot& s = slot(fds[i].fd);
    if (s.stamp != stamp_) {
      s.stamp = stamp_;
      s.want = 0;
    }
    s.want |= toEpoll(fds[i].events);
  }
  for (const GPollFD& f : last_) {
    if (f.fd < 0) continue;
    Slot& s = slots_[static_cast<size_t>(f.fd)];
    if (s.stamp == stamp_ || !s.registered) continue;
    (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, f.fd, nullptr);  // fails when it was closed: it left by itself
    s.registered = false;
  }
  for (guint i = 0; i < n; i++) {
    if (fds[i].fd < 0) continue;
    Slot& s = slots_[static_cast<size_t>(fds[i].fd)];
    if (s.registered && s.events == s.want) continue;
    epoll_event ev{};
    ev.events = s.want;
    ev.data.fd = fds[i].fd;
    if (::epoll_ctl(ep_, s.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fds[i].fd, &ev) != 0) return false;
    s.registered = true;
    s.events = s.want;
  }
  last_.assign(fds, fds + n);
  return true;
}

gint PollSet::Poll(GPollFD* fds, guint n, gint timeout) {
  if (afresh_) reset();
  if (ep_ < 0) return g_poll(fds, n, timeout);
  if (!sameAsLast(fds, n) && !registerList(fds, n)) {
    afresh_ = true;
    return g_poll(fds, n, timeout);
  }
  ready_.resize(std::max<size_t>(n, 1));
  const int got = ::epoll_wait(ep_, ready_.data(), static_cast<int>(ready_.size()), timeout);
  for (guint i = 0; i < n; i++) fds[i].revents = 0;
  if (got <= 0) return got;
  for (int i = 0; i < got; i++) {
    const int fd = ready_[i].data.fd;
    if (fd < 0 || static_cast<size_t>(fd) >= slots_.size() || slots_[fd].stamp != stamp_) {
      // Only a registration that outlived its descriptor number (the file
      // still open elsewhere) reports one outside the list: a new set
      // drops it.
      afresh_ = true;
      continue;
    }
    slots_[fd].revents = fromEpoll(ready_[i].events);
  }
  gint count = 0;
  for (guint i = 0; i < n; i++) {
    if (fds[i].fd < 0) continue;
    fds[i].revents = slots_[fds[i].fd].revents & (fds[i].events | G_IO_ERR | G_IO_HUP | G_IO_NVAL);
    if (fds[i].revents != 0) count++;
  }
  for (int i = 0; i < got; i++) {
    const int fd = ready_[i].data.fd;
    if (fd >= 0 && static_cast<size_t>(fd) < slots_.size()) slots_[fd].revents = 0;
  }
  return count;
}

gint PollSetPoll(GPollFD* fds, guint n, gint timeout) {
  thread_local PollSet set;
  thread_local uint64_t seen = 0;
  const uint64_t generation = socketGeneration.load(std::memory_order_acquire);
  if (generation != seen) {
    seen = generation;
    set.Forget();
  }
  return set.Poll(fds, n, timeout);
}

void SocketsChanged() { socketGeneration.fetch_add(1, std::memory_order_release); }

}  // namespace holvane::ice
