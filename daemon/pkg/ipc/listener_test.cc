// The daemon's listener and the handshake, driven by hand-written clients
// and by the real dialer over real Unix sockets.
#include "ipc/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "base/queue.h"
#include "base/sys_error.h"
#include "base/task_group.h"
#include "ipc/dialer.h"
#include "ipc/handshake.h"
#include "ipc/testing.h"

namespace holvane::ipc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RawConnect;
using testing::ReadN;
using testing::SeesEnd;
using testing::SendText;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestKey;

constexpr size_t kChallengeLen = 45;

std::string nonceOf(const std::string& challenge) { return challenge.substr(10, 32); }

std::string answerFor(const IPCKey& key, const std::string& challenge) {
  return "{\"hmac\":\"" + ComputeHMAC(key, nonceOf(challenge)) + "\"}\n";
}

// A listener with a task that accepts into a queue until the listener closes.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(kNoUID); }
  void TearDown() override { Stop(); }

  void Start(int64_t uid) {
    path_ = dir_.Join("d.sock");
    auto l = ListenAuthenticatedForUID(path_, key_, uid);
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    listener_->SetHandshakeTimeout(timeout_);
    tasks_.Go([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) {
          acceptError_ = c.error();
          accepted_.Close();
          return;
        }
        accepted_.TryPush(std::move(*c));
      }
    });
  }
  void Stop() {
    if (!listener_) return;
    listener_->Close();
    tasks_.Wait();
  }

  // The next accepted connection, or an empty one after a generous wait.
  Conn NextAccepted() {
    auto c = accepted_.PopUntil(Context::Background(), std::chrono::steady_clock::now() + 20s);
    return c ? std::move(*c) : Conn();
  }

  // A raw client that has read its challenge.
  int ConnectForChallenge(std::string* challenge) {
    int fd = RawConnect(path_);
    *challenge = ReadN(fd, kChallengeLen);
    return fd;
  }

  // A full, correct raw handshake followed by `after`; the accepted side.
  Conn AuthenticateRaw(int* client, const std::string& after = "") {
    std::string challenge;
    *client = ConnectForChallenge(&challenge);
    SendText(*client, answerFor(key_, challenge) + after);
    return NextAccepted();
  }

  TempDir dir_;
  std::string path_;
  IPCKey key_ = TestKey(1);
  Duration timeout_ = kHandshakeTimeout;
  std::unique_ptr<AuthListener> listener_;
  BoundedQueue<Conn> accepted_{16};
  std::optional<Error> acceptError_;
  TaskGroup tasks_;
};

TEST_F(ListenerTest, ChallengeIsOneLineWithAFreshNonce) {
  const std::regex form(R"(\{"nonce":"[0-9a-f]{32}"\}\n)");
  std::set<std::string> nonces;
  for (int i = 0; i < 3; i++) {
    std::string challenge;
    int fd = ConnectForChallenge(&challenge);
    EXPECT_TRUE(std::regex_match(challenge, form)) << challenge;
    nonces.insert(nonceOf(challenge));
    SendText(fd, answerFor(key_, challenge));
    EXPECT_TRUE(NextAccepted().Valid());
    ::close(fd);
  }
  EXPECT_EQ(nonces.size(), 3u);
}

TEST_F(ListenerTest, BytesRightAfterTheAnswerReachTheAcceptedConnectionWhole) {
  // The answer line and the first RPC bytes arrive in one segment; none of
  // them may be swallowed by the handshake, and the line feed must not leak.
  int client = -1;
  Conn conn = AuthenticateRaw(&client, "PRI * HTTP/2.0\r\n");
  ASSERT_TRUE(conn.Valid());
  EXPECT_EQ(ReadN(conn.Fd(), 16), "PRI * HTTP/2.0\r\n");
  SendText(client, "more");
  EXPECT_EQ(ReadN(conn.Fd(), 4), "more");
  ::close(client);
}

TEST_F(ListenerTest, AnswerThatEndsAtItsLineFeedLeavesNothingBehind) {
  int client = -1;
  Conn conn = AuthenticateRaw(&client);
  ASSERT_TRUE(conn.Valid());
  // Blanks that arrive later are the stream's, not the handshake's.
  SendText(client, " x");
  EXPECT_EQ(ReadN(conn.Fd(), 2), " x");
  ::close(client);
}

// The answer's line feed in a segment of its own, some time after the
// JSON: it is taken off, and the stream that follows reaches gRPC whole.
TEST_F(ListenerTest, LineFeedThatArrivesLaterIsStillTheAnswers) {
  for (const char* end : {"\n", "\r\n", " \n"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(end)));
    std::string challenge;
    int client = ConnectForChallenge(&challenge);
    std::string answer = answerFor(key_, challenge);
    SendText(client, answer.substr(0, answer.size() - 1));
    std::this_thread::sleep_for(50ms);
    SendText(client, end);
    std::this_thread::sleep_for(50ms);
    SendText(client, "PRI * HTTP/2.0\r\n");
    Conn conn = NextAccepted();
    ASSERT_TRUE(conn.Valid());
    EXPECT_EQ(ReadN(conn.Fd(), 16), "PRI * HTTP/2.0\r\n");
    ::close(client);
  }
}

TEST_F(ListenerTest, AnswersAreComparedExactly) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& hmac)> answer;
    bool admitted;
  };
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const Case cases[] = {
      {"exact", [](const std::string& h) { return "{\"hmac\":\"" + h + "\"}\n"; }, true},
      {"further members",
       [](const std::string& h) { return "{\"v\":[1,{\"a\":\"}\"}],\"hmac\":\"" + h + "\",\"x\":null}\n"; }, true},
      {"blanks between tokens", [](const std::string& h) { return "\r\n { \"hmac\" :\t\"" + h + "\" }\n"; }, true},
      {"no line feed before the stream", [](const std::string& h) { return "{\"hmac\":\"" + h + "\"}PRI"; }, true},
      {"upper case", [&](const std::string& h) { return "{\"hmac\":\"" + upper(h) + "\"}\n"; }, false},
      {"63 digits", [](const std::string& h) { return "{\"hmac\":\"" + h.substr(1) + "\"}\n"; }, false},
      {"65 digits", [](const std::string& h) { return "{\"hmac\":\"" + h + "0\"}\n"; }, false},
      {"blank in the text", [](const std::string& h) { return "{\"hmac\":\" " + h + "\"}\n"; }, false},
      {"wrong key", [](const std::string&) { return "{\"hmac\":\"" + ComputeHMAC(TestKey(9), "x") + "\"}\n"; }, false},
      {"missing member", [](const std::string&) { return std::string("{\"mac\":\"00\"}\n"); }, false},
      {"number", [](const std::string&) { return std::string("{\"hmac\":7}\n"); }, false},
      {"array", [](const std::string& h) { return "[\"" + h + "\"]\n"; }, false},
      {"bare string", [](const std::string& h) { return "\"" + h + "\"\n"; }, false},
      {"bare literal", [](const std::string&) { return std::string("true\n"); }, false},
      {"malformed", [](const std::string& h) { return "{\"hmac\" \"" + h + "\"}\n"; }, false},
      {"cut off", [](const std::string& h) { return "{\"hmac\":\"" + h; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string challenge;
    int fd = ConnectForChallenge(&challenge);
    ASSERT_EQ(challenge.size(), kChallengeLen);
    SendText(fd, c.answer(ComputeHMAC(key_, nonceOf(challenge))));
    if (c.admitted) {
      EXPECT_TRUE(NextAccepted().Valid());
    } else {
      ::shutdown(fd, SHUT_WR);  // ends the "cut off" answer
      // Refused: closed without a byte more, and nothing reaches Accept.
      EXPECT_TRUE(SeesEnd(fd));
      EXPECT_EQ(accepted_.Size(), 0u);
    }
    ::close(fd);
  }
  // The listener still serves after all those refusals.
  int client = -1;
  EXPECT_TRUE(AuthenticateRaw(&client).Valid());
  ::close(client);
}

TEST_F(ListenerTest, OverlongAnswerIsRefused) {
  std::string challenge;
  int fd = ConnectForChallenge(&challenge);
  SendText(fd, "{\"pad\":\"" + std::string(kMaxHandshakeValueLen, 'a') + "\",\"hmac\":\"" +
                   ComputeHMAC(key_, nonceOf(challenge)) + "\"}\n");
  EXPECT_TRUE(SeesEnd(fd));
  EXPECT_EQ(accepted_.Size(), 0u);
  ::close(fd);
}

class ShortDeadlineTest : public ListenerTest {
 protected:
  void SetUp() override {
    timeout_ = 300ms;
    Start(kNoUID);
  }
};

TEST_F(ShortDeadlineTest, SilentClientIsDroppedAndHoldsUpTheNextOne) {
  int silent = RawConnect(path_);
  ASSERT_EQ(ReadN(silent, kChallengeLen).size(), kChallengeLen);
  int waiting = RawConnect(path_);
  ASSERT_GE(waiting, 0);
  // The second challenge comes only once the silent client was dropped.
  std::string challenge = ReadN(waiting, kChallengeLen);
  ASSERT_EQ(challenge.size(), kChallengeLen);
  EXPECT_TRUE(SeesEnd(silent, 0));
  SendText(waiting, answerFor(key_, challenge));
  EXPECT_TRUE(NextAccepted().Valid());
  ::close(silent);
  ::close(waiting);
}

// The deadline is the client's, not the daemon's own time: one already
// spent when the daemon gets to write (a busy machine, a slow first nonce)
// still sends the challenge, and only the waits for the client run out.
TEST(Handshake, DeadlineBoundsOnlyTheWaitsForTheClient) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto r = AuthHandshakeServer(pair[0], TestKey(1), Context::Background(), 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "recv response: i/o timeout");
  EXPECT_EQ(ReadN(pair[1], kChallengeLen, 0).size(), kChallengeLen);
  ::close(pair[0]);
  ::close(pair[1]);

  // A client that reads nothing: the wait for room in its full socket runs out.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string filler(4096, 'x');
  while (::send(pair[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  r = AuthHandshakeServer(pair[0], TestKey(1), Context::Background(), 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "send challenge: i/o timeout");
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST_F(ListenerTest, CloseEndsAPendingAcceptEvenMidHandshake) {
  int silent = RawConnect(path_);
  ASSERT_EQ(ReadN(silent, kChallengeLen).size(), kChallengeLen);
  auto started = std::chrono::steady_clock::now();
  listener_->Close();
  tasks_.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHandshakeTimeout);
  ASSERT_TRUE(acceptError_);
  EXPECT_TRUE(acceptError_->Is(kErrListenerClosed));
  EXPECT_TRUE(SeesEnd(silent));
  ::close(silent);
  // The socket file went with the listener.
  struct stat st;
  EXPECT_NE(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ListenerTest, SocketFileIsPrivate) {
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(listener_->Addr(), path_);
}

TEST_F(ListenerTest, DialerAndListenerAgree) {
  auto conn = DialAuthenticated(Context::Background(), path_, key_);
  ASSERT_TRUE(conn) << conn.error().Text();
  Conn served = NextAccepted();
  ASSERT_TRUE(served.Valid());
  // Both directions are clean streams after the handshake.
  SendText(conn->Fd(), "up");
  EXPECT_EQ(ReadN(served.Fd(), 2), "up");
  SendText(served.Fd(), "down");
  EXPECT_EQ(ReadN(conn->Fd(), 4), "down");
}

TEST_F(ListenerTest, DialWithAnotherKeySucceedsButTheDaemonHangsUp) {
  auto conn = DialAuthenticated(Context::Background(), path_, TestKey(2));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_TRUE(SeesEnd(conn->Fd()));
  EXPECT_EQ(accepted_.Size(), 0u);
}

// Listening on a path that holds something already.
TEST(ListenPath, StaleSocketIsReplacedLiveOneAndOtherFilesAreNot) {
  TempDir dir;
  IPCKey key = TestKey(3);

  // A socket bound but not listening: what a dead daemon leaves.
  std::string stale = dir.Join("stale.sock");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto replaced = ListenAuthenticated(stale, key);
  ASSERT_TRUE(replaced) << replaced.error().Text();

  // A live listener keeps its socket.
  auto second = ListenAuthenticated(stale, key);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "listen named pipe " + stale + ": bind " + stale + ": address already in use");

  // A regular file is never removed.
  std::string plain = dir.Join("plain");
  std::ofstream(plain) << "keep";
  auto onFile = ListenAuthenticated(plain, key);
  ASSERT_FALSE(onFile);
  EXPECT_THAT(onFile.error().Text(), StartsWith("listen named pipe " + plain + ": "));
  std::ifstream in(plain);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

TEST(ListenPath, FolderIsCreatedPrivateAndAnOpenFolderRefused) {
  TempDir dir;
  IPCKey key = TestKey(3);
  std::string nested = dir.Join("a/b/d.sock");
  auto l = ListenAuthenticated(nested, key);
  ASSERT_TRUE(l) << l.error().Text();
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string open = dir.Join("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  auto refused = ListenAuthenticated(open + "/d.sock", key);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("is writable by other users"));
}

TEST(ListenPath, KeyOfAnotherLengthIsRefused) {
  TempDir dir;
  const uint8_t shortKey[31] = {};
  auto l = ListenAuthenticated(dir.Join("d.sock"), shortKey);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "listen named pipe " + dir.Join("d.sock") + ": ipc key has 31 bytes, want 32");
  auto d = DialAuthenticated(Context::Background(), dir.Join("d.sock"), shortKey);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "ipc key has 31 bytes, want 32");
}

// The dialer against daemons that misbehave, and against no daemon.
TEST(Dial, NoDaemonGivesTheConnectErrorAtOnce) {
  TempDir dir;
  std::string missing = dir.Join("none.sock");
  auto d = DialAuthenticated(Context::Background(), missing, TestKey(1));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "dial unix " + missing + ": no such file or directory");
  EXPECT_EQ(ErrnoOf(d.error()), ENOENT);
}

// A plain listening socket whose accepted side runs `serve`.
class FakeDaemon {
 public:
  explicit FakeDaemon(std::function<void(int)> serve) {
    path_ = dir_.Join("f.sock");
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, serve] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        serve(c);
        ::close(c);
      }
    });
  }
  ~FakeDaemon() {
    thread_.join();
    ::close(fd_);
  }
  const std::string& Path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(Dial, ClientHalfFailures) {
  struct Case {
    const char* name;
    std::function<void(int)> serve;
    std::string want;
  };
  const Case cases[] = {
      {"closed before challenge", [](int) {}, "ipc auth: server closed before challenge"},
      {"only blanks then closed", [](int c) { SendText(c, " \n"); }, "ipc auth: server closed before challenge"},
      {"cut off", [](int c) { SendText(c, "{\"nonce\":\"ab"); }, "ipc auth: recv challenge: unexpected EOF"},
      {"malformed", [](int c) { SendText(c, "{nonce}\n"); }, "ipc auth: recv challenge: malformed JSON"},
      {"array", [](int c) { SendText(c, "[]\n"); },
       "ipc auth: recv challenge: JSON array where an object was expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon(c.serve);
    auto d = DialAuthenticated(Context::Background(), daemon.Path(), TestKey(1));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

TEST(Dial, NonceIsAnsweredAsReceived) {
  // Whatever the nonce's form, the client answers its HMAC and returns at
  // once, without waiting for anything from the daemon.
  std::string answer;
  {
    FakeDaemon daemon([&](int c) {
      SendText(c, "{\"nonce\":\"short\",\"extra\":1}\n");
      answer = ReadN(c, 76);
    });
    auto d = DialAuthenticated(Context::Background(), daemon.Path(), TestKey(4));
    ASSERT_TRUE(d) << d.error().Text();
  }
  EXPECT_EQ(answer, "{\"hmac\":\"" + ComputeHMAC(TestKey(4), "short") + "\"}\n");
}

TEST(Dial, CancelEndsTheWaitForTheChallenge) {
  // A cancelled dial gives up at once instead of waiting out the deadline.
  std::atomic<bool> done{false};
  FakeDaemon daemon([&](int) {
    while (!done) std::this_thread::sleep_for(10ms);
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto d = DialAuthenticated(ctx, daemon.Path(), TestKey(1));
  canceller.join();
  done = true;
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "ipc auth: recv challenge: context canceled");
}

TEST(HMAC, IsHmacSha256OfTheNonceText) {
  // RFC 4231, test case 2: key "Jefe".
  const std::string jefe = "Jefe";
  EXPECT_EQ(ComputeHMAC(std::span(reinterpret_cast<const uint8_t*>(jefe.data()), jefe.size()),
                        "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(ConstantTimeEqualHex("00ff", "00ff"));
  EXPECT_FALSE(ConstantTimeEqualHex("00ff", "00FF"));
  EXPECT_FALSE(ConstantTimeEqualHex("00ff", "00ff0"));
  EXPECT_FALSE(ConstantTimeEqualHex("10ff", "00ff"));
}

// Access by uid: these need root, to act as another user.
constexpr uid_t kOtherUID = 65534;

bool isRoot() { return ::geteuid() == 0; }

// In a child running as `uid`: connect to `path` and report whether a
// challenge arrived (exit 0) or the daemon hung up first (exit 1).
int challengeAsUser(uid_t uid, const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = RawConnect(path);
    if (fd < 0) ::_exit(2);
    ::_exit(ReadN(fd, kChallengeLen).size() == kChallengeLen ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ListenerTest, PeerOfAnotherUidIsRefused) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  // Open the way to the socket as a careless set-up would; the uid check
  // still turns the stranger away.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  EXPECT_EQ(challengeAsUser(kOtherUID, path_), 1);
  int client = -1;
  EXPECT_TRUE(AuthenticateRaw(&client).Valid());
  ::close(client);
}

class GivenUIDTest : public ListenerTest {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    Start(kOtherUID);
  }
};

TEST_F(GivenUIDTest, GivenUidOwnsTheSocketAndIsAdmitted) {
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUID);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(challengeAsUser(kOtherUID, path_), 0);
  EXPECT_EQ(challengeAsUser(kOtherUID + 1, path_), 2);  // the file mode keeps others out
}

TEST(Dial, SocketOfAnotherUserIsRefused) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  TempDir dir;
  std::string path = dir.Join("d.sock");
  auto l = ListenAuthenticated(path, TestKey(1));
  ASSERT_TRUE(l);
  ASSERT_EQ(::chown(path.c_str(), kOtherUID, static_cast<gid_t>(-1)), 0);
  auto d = DialAuthenticated(Context::Background(), path, TestKey(1));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "dial unix " + path + ": socket belongs to uid 65534");
}

TEST(Dial, ListenerOfAnotherUserIsRefusedThoughTheFileLooksRight) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  std::string path = dir.Join("d.sock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // A stranger takes the path and would relay a real daemon's challenge.
    if (::setgid(kOtherUID) != 0 || ::setuid(kOtherUID) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(4);
    ::chmod(path.c_str(), 0666);
    (void)::write(ready[1], "x", 1);
    int c = ::accept(fd, nullptr, nullptr);
    SendText(c, "{\"nonce\":\"00\"}\n");
    ReadN(c, 1, 5000);
    ::_exit(0);
  }
  char x;
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  auto d = DialAuthenticated(Context::Background(), path, TestKey(1));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "dial unix " + path + ": socket belongs to uid 65534");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace holvane::ipc
