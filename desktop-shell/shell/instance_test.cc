/*
 * Runs first and later starts of the application within one process, against real folders, locks
 * and Unix sockets in a temporary folder. A start that returns a server is the first instance; one
 * that succeeds with a null server has handed its message to the running one. Serve passes each
 * accepted message to an Inbox, on which the tests wait before they compare. Raw clients and
 * forked children under another uid stand in for peers that StartInstance itself would not
 * produce. Tests that need another user are skipped without root.
 */
#include "shell/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>

#include "base/socket_io.h"
#include "base/unix_socket.h"
#include "testsupport/netns.h"
#include "testsupport/temp_dir.h"

namespace holvane::desktop {
namespace {

using namespace std::chrono_literals;

// Unprivileged uid for the tests that need another user.
constexpr uid_t kOtherUID = 65534;

// What a first instance was handed, in order.
class Inbox {
 public:
  void Put(InstanceMessage m) {
    std::lock_guard lk(mu_);
    messages_.push_back(std::move(m));
    cv_.notify_all();
  }
  // The condition looks at the whole list, so messages that came before the call count too.
  // Returns false when fewer than `n` are there at the timeout, which lets a test also assert that
  // nothing came.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return messages_.size() >= n; });
  }
  // Returns a copy made under the lock, so the caller can compare it while the server goes on
  // adding.
  std::vector<InstanceMessage> Messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<InstanceMessage> messages_;
};

class InstanceTest : public ::testing::Test {
 protected:
  // Every call names the same folder, as dir_ stays the same for the whole test, so all starts
  // made with these options compete for one lock and socket. The empty fallback leaves them no
  // other place to go.
  InstanceOptions options(Duration wait = 2s) {
    return {.folder = dir_.Join("instance"), .fallback = "", .wait = wait};
  }
  std::string socketPath() { return dir_.Join("instance") + "/instance.sock"; }

  // A raw client: connects, sends `bytes`, closes its end, and returns what
  // came back (the acknowledgement, or nothing).
  std::string rawExchange(const std::string& bytes) {
    auto fd = NewUnixSocket("socket", socketPath());
    auto addr = UnixAddr("connect", socketPath());
    EXPECT_EQ(::connect(*fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
    (void)SendAll(*fd, bytes, IOBounds{std::chrono::steady_clock::now() + 5s, Context::Background()});
    ::shutdown(*fd, SHUT_WR);
    // Reads until the other side closes or fails. A refused message thus gives an empty string,
    // and the call returns only once the server is done with the connection.
    std::string back;
    char c;
    while (::recv(*fd, &c, 1, 0) == 1) back += c;
    ::close(*fd);
    return back;
  }

  testsupport::TempDir dir_{"hvinst"};
};

TEST_F(InstanceTest, ASecondStartHandsItsArgumentsToTheFirst) {
  auto first = StartInstance(options(), {"/a", {"prog"}});
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_NE(first->server, nullptr);
  Inbox inbox;
  first->server->Serve([&](InstanceMessage m) { inbox.Put(std::move(m)); });

  struct stat st;
  ASSERT_EQ(::stat(options().folder.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode holds as well, leaving the permissions alone to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  InstanceMessage second{"/home/u", {"prog", "holvane://invite?lobby_id=a&code=b"}};
  auto handed = StartInstance(options(), second);
  ASSERT_TRUE(handed) << handed.error().Text();
  // Success without a server means that the message went to the running instance.
  EXPECT_EQ(handed->server, nullptr);
  auto third = StartInstance(options(), {"/", {"prog"}});
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(third->server, nullptr);

  ASSERT_TRUE(inbox.WaitFor(2));
  // The second start has returned before the third begins, so the order of the two messages is
  // fixed.
  EXPECT_EQ(inbox.Messages(), (std::vector<InstanceMessage>{second, {"/", {"prog"}}}));
}

TEST_F(InstanceTest, TheNextStartAfterTheFirstIsGoneIsFirst) {
  {
    // The end of this block destroys the first instance with its server, which is what makes room
    // for the next one.
    auto first = StartInstance(options(), {"/", {"prog"}});
    ASSERT_TRUE(first && first->server);
    first->server->Serve([](InstanceMessage) {});
  }
  auto next = StartInstance(options(), {"/", {"prog"}});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_NE(next->server, nullptr);

  // A socket file left by an instance that was killed (it kept its file,
  // but its lock went with it) is replaced.
  next->server.reset();
  // Binding creates the socket file, and closing the descriptor does not remove it: what stays is
  // a path on which nobody listens. Bind fails on a path that exists, so its success also shows
  // that the reset above left no socket file behind.
  auto fd = NewUnixSocket("socket", socketPath());
  auto addr = UnixAddr("bind", socketPath());
  ASSERT_EQ(::bind(*fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
  ::close(*fd);
  auto afterKill = StartInstance(options(), {"/", {"prog"}});
  ASSERT_TRUE(afterKill) << afterKill.error().Text();
  ASSERT_NE(afterKill->server, nullptr);
  Inbox inbox;
  afterKill->server->Serve([&](InstanceMessage m) { inbox.Put(std::move(m)); });
  // A start that succeeds is not enough here: the message has to arrive through the new socket
  // that took the place of the stale file.
  ASSERT_TRUE(StartInstance(options(), {"/", {"prog", "x"}}));
  EXPECT_TRUE(inbox.WaitFor(1));
}

TEST_F(InstanceTest, AFirstThatNeverListensIsGivenUpOn) {
  auto first = StartInstance(options(), {"/", {"prog"}});
  ASSERT_TRUE(first && first->server);
  // Lock held, socket gone: a second start retries until its wait ends.
  ASSERT_EQ(::unlink(socketPath().c_str()), 0);
  auto begin = std::chrono::steady_clock::now();
  // Only the second start gets the short wait. The test checks that it lasted at least those 300
  // ms and sets no upper bound.
  auto second = StartInstance(options(300ms), {"/", {"prog"}});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("reach the running instance"), std::string::npos) << second.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
}

TEST_F(InstanceTest, OverlongAndMalformedMessagesAreDropped) {
  auto first = StartInstance(options(), {"/", {"prog"}});
  ASSERT_TRUE(first && first->server);
  Inbox inbox;
  first->server->Serve([&](InstanceMessage m) { inbox.Put(std::move(m)); });

  // The argument and 16 bytes of header make exactly kInstanceMessageMax, which encodes; the four
  // bytes added by hand take it past the limit.
  std::string overlong = *EncodeInstanceMessage({"", {std::string(kInstanceMessageMax - 16, 'a')}}) + "aaaa";
  EXPECT_EQ(rawExchange(overlong), "");
  // A count of one argument with nothing after it. The length is given because the literal holds
  // NUL bytes.
  EXPECT_EQ(rawExchange(std::string("HVI1\0\0\0\1", 8)), "");
  EXPECT_EQ(rawExchange(std::string(200'000, 'x')), "");
  // A good message after three refused ones shows that the server still answers, with "k" as its
  // acknowledgement.
  EXPECT_EQ(rawExchange(*EncodeInstanceMessage({"/", {"prog", "ok"}})), "k");
  ASSERT_TRUE(inbox.WaitFor(1));
  // Comparing the whole list also proves that none of the refused messages reached the inbox.
  EXPECT_EQ(inbox.Messages(), (std::vector<InstanceMessage>{{"/", {"prog", "ok"}}}));
}

TEST_F(InstanceTest, AClientThatStallsDoesNotHoldTheChannel) {
  auto first = StartInstance(options(300ms), {"/", {"prog"}});
  ASSERT_TRUE(first && first->server);
  Inbox inbox;
  first->server->Serve([&](InstanceMessage m) { inbox.Put(std::move(m)); });
  // This client connects, sends nothing and stays open to the end of the test. The later start has
  // 5 s to get its message through in spite of it, while the first instance runs with a wait of
  // 300 ms.
  auto stalled = NewUnixSocket("socket", socketPath());
  auto addr = UnixAddr("connect", socketPath());
  ASSERT_EQ(::connect(*stalled, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
  ASSERT_TRUE(StartInstance(options(5s), {"/", {"prog", "after"}}));
  EXPECT_TRUE(inbox.WaitFor(1));
  ::close(*stalled);
}

TEST_F(InstanceTest, AFolderOfAnotherUserIsRefused) {
  if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root to make a folder of another user";
  // The mode is the one a first instance gives its own folder, so the owner is the only thing
  // wrong with it.
  ASSERT_EQ(::mkdir(options().folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(options().folder.c_str(), kOtherUID, kOtherUID), 0);
  auto start = StartInstance(options(), {"/", {"prog"}});
  ASSERT_FALSE(start);
  EXPECT_NE(start.error().Text().find("belongs to uid 65534"), std::string::npos) << start.error().Text();

  // A link in its place is refused too.
  ASSERT_EQ(::rmdir(options().folder.c_str()), 0);
  // The link leads to the test's own folder, so the refusal comes from the link and not from the
  // owner of its target.
  ASSERT_EQ(::symlink(dir_.Path().c_str(), options().folder.c_str()), 0);
  EXPECT_FALSE(StartInstance(options(), {"/", {"prog"}}));
}

// Runs `fn` in a child process as kOtherUID; returns the child's pid.
template <typename Fn>
pid_t asOtherUser(Fn fn) {
  // The group is changed first, since a process that has given up root may no longer change it.
  // The child leaves through _exit, so that it never returns into the test run it was copied from;
  // 99 tells that the change of user failed.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kOtherUID) != 0 || ::setuid(kOtherUID) != 0) _exit(99);
    _exit(fn());
  }
  return pid;
}

// A child ended by a signal gives 128 plus its number, 137 for SIGKILL, so a crash cannot pass for
// the exit code 0.
int waitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What can stand where the channel's folder would go in a shared temporary
// folder before the user's first start: the start takes the fallback, keeps
// one instance there, and stays there once the place is free again.
TEST_F(InstanceTest, ARefusedFolderInTheSharedFolderLeavesTheFallback) {
  std::string shared = dir_.Join("tmp");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // Set by chmod because the umask cuts the mode given to mkdir. The sticky bit lets everyone add
  // entries but keeps ordinary users from removing those of others.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // like /tmp
  // Search permission alone lets the other user pass through to the shared folder without listing
  // this one.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(dir_.Join("elsewhere").c_str(), 0700), 0);
  struct Case {
    std::string name;
    bool needsRoot;
    // `occupy` puts something at the folder's path and `free` takes it away again; both return
    // whether that worked.
    std::function<bool(const std::string&folder)> occupy, free;
  };
  const Case cases[] = {
      {"a folder another user made first", true,
       [](const std::string& folder) {
         return waitExit(asOtherUser([&] { return ::mkdir(folder.c_str(), 0700); })) == 0;
       },
       [](const std::string& folder) { return waitExit(asOtherUser([&] { return ::rmdir(folder.c_str()); })) == 0; }},
      {"a link to a folder of ours", false,
       [this](const std::string& folder) { return ::symlink(dir_.Join("elsewhere").c_str(), folder.c_str()) == 0; },
       [](const std::string& folder) { return ::unlink(folder.c_str()) == 0; }},
      {"a file", false,
       [](const std::string& folder) {
         // O_EXCL makes the open fail on an existing path, so success means that this case made
         // the file.
         int fd = ::open(folder.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         return fd >= 0 && ::close(fd) == 0;
       },
       [](const std::string& folder) { return ::unlink(folder.c_str()) == 0; }},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    row++;
    // Skips this row only; GTEST_SKIP would leave the test and the rows that need no root with it.
    if (c.needsRoot && !testsupport::HaveRoot()) {
      std::printf("[  SKIPPED ] %s: needs root to make a folder of another user\n", c.name.c_str());
      continue;
    }
    // The row number gives each case a shared path and a fallback of its own, so nothing left by
    // one case affects the next. The parents of the fallback do not exist yet, and the start has
    // to make them.
    std::string fallback = dir_.Join("cache" + std::to_string(row)) + "/home/.cache/holvane-desktop-instance";
    InstanceOptions opts{
        .folder = shared + "/holvane-desktop-" + std::to_string(row), .fallback = fallback, .wait = 2s};
    ASSERT_TRUE(c.occupy(opts.folder));
    // Without a fallback that start fails, as it always did.
    EXPECT_FALSE(StartInstance({.folder = opts.folder, .fallback = "", .wait = 2s}, {"/", {"prog"}}));

    auto first = StartInstance(opts, {"/", {"prog"}});
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_NE(first->server, nullptr);
    EXPECT_EQ(first->server->SocketPath(), fallback + "/instance.sock");
    struct stat st;
    ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Inbox inbox;
    first->server->Serve([&](InstanceMessage m) { inbox.Put(std::move(m)); });

    InstanceMessage link{"/", {"prog", "holvane://invite?lobby_id=a&code=b"}};
    auto second = StartInstance(opts, link);
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_EQ(second->server, nullptr);
    // The refused place freed: the next start still finds the first.
    ASSERT_TRUE(c.free(opts.folder));
    auto third = StartInstance(opts, link);
    ASSERT_TRUE(third) << third.error().Text();
    EXPECT_EQ(third->server, nullptr);
    ASSERT_TRUE(inbox.WaitFor(2));
    EXPECT_EQ(inbox.Messages(), (std::vector<InstanceMessage>{link, link}));
    // lstat would see even a dangling link, so its failure shows that no start put anything at the
    // freed path.
    EXPECT_NE(::lstat(opts.folder.c_str(), &st), 0);

    // And once the first is gone, the next first is there too.
    first->server.reset();
    auto next = StartInstance(opts, {"/", {"prog"}});
    ASSERT_TRUE(next && next->server);
    EXPECT_EQ(next->server->SocketPath(), fallback + "/instance.sock");
  }
}

TEST_F(InstanceTest, TheFirstInstanceAdmitsOnlyItsOwnUser) {
  if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root to connect as another user";
  auto first = StartInstance(options(), {"/", {"prog"}});
  ASSERT_TRUE(first && first->server);
  Inbox inbox;
  first->server->Serve([&](InstanceMessage m) { inbox.Put(std::move(m)); });
  // Open the way for the other user, as a careless folder mode would.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(options().folder.c_str(), 0755), 0);
  // Connecting takes search permission on the folders and write permission on the socket. With
  // both granted, only the server's own check of the peer can turn the client away.
  ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);
  std::string bytes = *EncodeInstanceMessage({"/", {"prog", "holvane://auth?code=stolen"}});
  std::string path = socketPath();
  pid_t pid = asOtherUser([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = UnixAddr("connect", path);
    // Exit code 2 means that no connection was made, which keeps a failed setup from looking like
    // the refusal the test expects.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return 2;
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char c;
    return ::recv(fd, &c, 1, 0) == 1 ? 1 : 0;  // 0: closed without an answer
  });
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_FALSE(inbox.WaitFor(1, 300ms));
}

TEST_F(InstanceTest, ASecondStartHandsNothingToAnotherUsersSocket) {
  if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root to listen as another user";
  // Another user listens where the first instance would, and the lock is
  // taken, so a second start connects to it.
  ASSERT_EQ(::mkdir(options().folder.c_str(), 0700), 0);
  // The other user cannot create a socket in a folder of mode 0700 that is not theirs, so they
  // bind it here and it is moved afterwards.
  testsupport::TempDir theirs("hvother");
  ASSERT_EQ(::chown(theirs.Path().c_str(), kOtherUID, kOtherUID), 0);
  std::string theirSocket = theirs.Join("s");
  // Both pipes are made before the fork so that the child shares them: `ready` tells that it
  // listens, `received` whether any bytes reached it.
  int ready[2], received[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(received), 0);
  pid_t pid = asOtherUser([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = UnixAddr("bind", theirSocket);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 1) != 0) return 2;
    (void)::write(ready[1], "r", 1);
    int conn = ::accept(fd, nullptr, nullptr);
    char buf[256];
    // Returns 0 when the peer closes without sending, which is reported as "n".
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    (void)::write(received[1], n > 0 ? "y" : "n", 1);
    return 0;
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // A rename keeps the socket itself, so the child goes on accepting connections under the new
  // path.
  ASSERT_EQ(::rename(theirSocket.c_str(), socketPath().c_str()), 0);
  int lock = ::open((options().folder + "/instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // A flock belongs to the opened file, not to the process, so it also holds against StartInstance
  // opening the same lock here.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  auto start = StartInstance(options(), {"/", {"prog", "holvane://auth?code=secret"}});
  ASSERT_FALSE(start);
  EXPECT_NE(start.error().Text().find("the running instance belongs to uid 65534"), std::string::npos)
      << start.error().Text();
  ASSERT_EQ(::read(received[0], &c, 1), 1);
  EXPECT_EQ(c, 'n');
  EXPECT_EQ(waitExit(pid), 0);
  ::close(lock);
  for (int fd : {ready[0], ready[1], received[0], received[1]}) ::close(fd);
}

}  // namespace
}  // namespace holvane::desktop
