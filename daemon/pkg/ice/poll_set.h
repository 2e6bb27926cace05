// The event loop's poll: GLib hands it the descriptors of every source at
// each wake-up, and an ordinary poll() makes the kernel visit every agent's
// socket each time, a cost per peer on every datagram. PollSet keeps the
// descriptors registered in an epoll set from one call to the next, so a
// wake-up costs what is ready; registrations change only when the
// descriptors GLib asks for change.
//
// A closed descriptor leaves the epoll set by itself, but its number may
// come back for a new socket while GLib's list looks the same as before:
// whoever closes and opens sockets on the loop calls Forget in between, and
// the next call registers everything afresh.
#pragma once

#include <glib.h>
#include <sys/epoll.h>

#include <cstdint>
#include <vector>

namespace holvane::ice {

class PollSet {
 public:
  PollSet();
  ~PollSet();
  PollSet(const PollSet&) = delete;
  PollSet& operator=(const PollSet&) = delete;

  // What g_poll does, with the same results: each entry's revents holds
  // the events it asked for that are ready, and G_IO_ERR / G_IO_HUP /
  // G_IO_NVAL whether asked or not; returns the entries with any, 0 on
  // time-out, -1 with errno on failure. A descriptor epoll cannot watch
  // (not open, a plain file) makes that call an ordinary poll.
  gint Poll(GPollFD* fds, guint n, gint timeout);

  // Sockets were opened or closed since the last call: drop every
  // registration.
  void Forget() { afresh_ = true; }

 private:
  struct Slot {
    uint64_t stamp = 0;   // the last list that held the descriptor
    uint32_t want = 0;    // epoll events that list asked for
    uint32_t events = 0;  // as registered
    bool registered = false;
    gushort revents = 0;  // this call's, while being handed out
  };

  bool sameAsLast(const GPollFD* fds, guint n) const;
  Slot& slot(int fd);
  bool registerList(const GPollFD* fds, guint n);
  void reset();

  int ep_ = -1;
  bool afresh_ = true;
  uint64_t stamp_ = 0;
  std::vector<Slot> slots_;  // by descriptor number
  std::vector<GPollFD> last_;
  std::vector<epoll_event> ready_;
};

// The GPollFunc of the shared event loop: a PollSet of the calling thread.
gint PollSetPoll(GPollFD* fds, guint n, gint timeout);

// On the loop thread, after agents opened or closed sockets there: the
// loop's PollSet forgets its registrations before its next wait.
void SocketsChanged();

}  // namespace holvane::ice
