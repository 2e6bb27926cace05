/*
 * Runs PollSet on real sockets and checks that what it keeps registered between calls never shows
 * in the answers. One test walks a single set through a series of changing lists and compares it
 * with g_poll at each step. The others take a descriptor number that passes to a new socket, and a
 * wait with no time limit. Each test polls once before the case it is about, because only a set
 * that already holds registrations can answer from stale ones.
 */
#include "ice/poll_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace holvane::ice {
namespace {

// Two connected local sockets: tests poll near and write to far. A test that closes an end itself
// sets the field to -1, or the destructor would close that number again, perhaps under another
// owner.
struct Pair {
  int near = -1, far = -1;
  explicit Pair(int type = SOCK_DGRAM) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
    near = fds[0];
    far = fds[1];
  }
  ~Pair() {
    if (near >= 0) ::close(near);
    if (far >= 0) ::close(far);
  }
  void send() const { ASSERT_EQ(::write(far, "x", 1), 1); }
};

GPollFD entry(int fd, gushort events) { return GPollFD{fd, events, 0}; }

// PollSet against g_poll on the same lists, one step after another on one
// set, so that what it kept registered from the last step is what answers.
TEST(PollSet, AnswersAsPollDoesWhileTheListChanges) {
  // A stream pair, so that closing its far end shows as a hang-up on the near one.
  Pair readable, idle, hungUp(SOCK_STREAM);
  readable.send();
  ::close(hungUp.far);
  hungUp.far = -1;
  char path[] = "/tmp/poll-set-test-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  const int closedNumber = ::dup(file);
  ::close(closedNumber);

  const int r = readable.near, i = idle.near, h = hungUp.near;
  struct Step {
    std::string name;
    std::vector<GPollFD> list;
  };
  // Nothing reads the datagram, so r stays ready throughout. The first list should give 3: r, the
  // idle socket's G_IO_OUT entry and the hung-up one, while the -1 entry is ignored. The third
  // leaves r out while it is still ready, so a leftover registration would show as a wrong count.
  const std::vector<Step> steps = {
      {"first list, a descriptor twice, an unused entry",
       {entry(r, G_IO_IN), entry(i, G_IO_IN), entry(i, G_IO_OUT), entry(h, G_IO_IN), entry(-1, G_IO_IN)}},
      {"the same list again",
       {entry(r, G_IO_IN), entry(i, G_IO_IN), entry(i, G_IO_OUT), entry(h, G_IO_IN), entry(-1, G_IO_IN)}},
      {"a ready one left out", {entry(i, G_IO_IN)}},
      {"and back", {entry(r, G_IO_IN), entry(i, G_IO_IN)}},
      {"events changed, none asked", {entry(r, G_IO_IN | G_IO_OUT), entry(i, 0), entry(h, 0)}},
      {"a plain file", {entry(r, G_IO_IN), entry(file, G_IO_IN)}},
      {"a closed number", {entry(r, G_IO_IN), entry(closedNumber, G_IO_IN)}},
      {"sockets only again", {entry(r, G_IO_IN), entry(i, G_IO_IN), entry(h, G_IO_IN)}},
  };
  PollSet set;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<GPollFD> want = step.list, got = step.list;
    for (auto& f : got) f.revents = 0xffff;  // stale values must not survive
    const gint wantCount = g_poll(want.data(), want.size(), 0);
    const gint gotCount = set.Poll(got.data(), got.size(), 0);
    EXPECT_EQ(gotCount, wantCount);
    for (size_t k = 0; k < want.size(); k++) {
      EXPECT_EQ(got[k].revents, want[k].revents) << "entry " << k;
      if (want[k].fd == r) {
        ASSERT_TRUE(want[k].revents & G_IO_IN) << "the fixture's datagram is gone";
      }
    }
  }
  ::close(file);
}

// A socket closed and another opened under its number: watched once the
// set is told, or once a list without the number went by.
TEST(PollSet, ANumberUsedAgainAfterACloseIsWatched) {
  for (bool told : {true, false}) {
    SCOPED_TRACE(told ? "told" : "a list without it in between");
    PollSet set;
    Pair first;
    std::array<GPollFD, 1> list = {entry(first.near, G_IO_IN)};
    ASSERT_EQ(set.Poll(list.data(), 1, 0), 0);
    const int number = first.near;
    ::close(first.near);
    first.near = -1;
    if (!told) {
      ASSERT_EQ(set.Poll(nullptr, 0, 0), 0);
    }
    Pair second;
    // The kernel may pick another number for the new socket. dup3 then puts it under the old one,
    // and the exchange leaves the Pair owning that number while the spare is closed.
    if (second.near != number) {
      ASSERT_EQ(::dup3(second.near, number, O_CLOEXEC), number);
      ::close(std::exchange(second.near, number));
    }
    if (told) set.Forget();
    second.send();
    list[0] = entry(number, G_IO_IN);
    EXPECT_EQ(set.Poll(list.data(), 1, 0), 1);
    EXPECT_EQ(list[0].revents, G_IO_IN);
  }
}

// A wait without a time-out ends when a datagram arrives.
TEST(PollSet, AWaitEndsWhenADatagramArrives) {
  PollSet set;
  Pair quiet, woken;
  std::array<GPollFD, 2> list = {entry(quiet.near, G_IO_IN), entry(woken.near, G_IO_IN)};
  // Registers both sockets while neither is ready, so the unlimited wait below runs on kept
  // registrations. The sender may write before or during that wait, and either way one entry is
  // ready.
  ASSERT_EQ(set.Poll(list.data(), 2, 0), 0);
  std::thread sender([&] { woken.send(); });
  EXPECT_EQ(set.Poll(list.data(), 2, -1), 1);
  sender.join();
  EXPECT_EQ(list[0].revents, 0);
  EXPECT_EQ(list[1].revents, G_IO_IN);
}

}  // namespace
}  // namespace holvane::ice
