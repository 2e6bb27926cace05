#include "shell/instance.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/socket_io.h"
#include "base/sys_error.h"
#include "base/unix_socket.h"

namespace holvane::desktop {

namespace {

// Connections waiting to be served; second starts are rare and quick.
constexpr int kBacklog = 16;
// Sent back once a message was taken, so that the second start knows it
// arrived before it ends.
constexpr char kAck = 'k';
// Between attempts to reach a first instance that holds the lock but does
// not listen yet.
constexpr auto kRetryPause = std::chrono::milliseconds(25);

IOBounds boundsFrom(Duration wait, const Context& ctx) {
  return IOBounds{std::chrono::steady_clock::now() + wait, ctx};
}

// The folder exists, is a real folder (not a link), belongs to this user and
// admits no one else.
Result<void> prepareFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir, errno));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Fail(SysError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a folder", dir);
  if (st.st_uid != ::geteuid()) return Failf("folder {} belongs to uid {}", dir, st.st_uid);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Fail(SysError("chmod", dir, errno));
  return Ok();
}

// The folder of the channel: the fallback once it exists (an earlier start
// found the folder refused), else the folder when it is ours, else the
// fallback, made with its parents.
Result<std::string> chooseFolder(const InstanceOptions& options) {
  struct stat st;
  std::string refused;
  if (options.fallback.empty() || ::lstat(options.fallback.c_str(), &st) != 0) {
    auto ours = prepareFolder(options.folder);
    if (ours) return options.folder;
    if (options.fallback.empty()) return Fail(ours.error());
    refused = ours.error().Text() + "; fallback";
    std::string parent = std::filesystem::path(options.fallback).parent_path().string();
    if (g_mkdir_with_parents(parent.c_str(), 0700) != 0) return Fail(refused, SysError("mkdir", parent, errno));
  }
  if (auto fallback = prepareFolder(options.fallback); !fallback) {
    return refused.empty() ? Fail(fallback.error()) : Fail(refused, fallback.error());
  }
  return options.fallback;
}

Result<void> checkPeer(int fd, std::string_view who) {
  auto uid = PeerUID(fd);
  if (!uid) return Fail(uid.error());
  if (*uid != ::geteuid()) return Failf("{} belongs to uid {}", who, *uid);
  return Ok();
}

// Everything the peer sends until it closes its end, at most `max` bytes.
Result<std::string> readToEnd(int fd, size_t max, const IOBounds& bounds) {
  std::string data;
  char buf[4096];
  for (;;) {
    if (auto ready = WaitReady(fd, POLLIN, bounds); !ready) return Fail(ready.error());
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(SysError("read", "", errno));
    }
    if (n == 0) return data;
    if (data.size() + static_cast<size_t>(n) > max) return Failf("message over {} bytes", max);
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<void> readAck(int fd, const IOBounds& bounds) {
  for (;;) {
    if (auto ready = WaitReady(fd, POLLIN, bounds); !ready) return ready;
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n == 1 && c == kAck) return Ok();
    return Failf("the running instance did not take the message");
  }
}

// Hands `message` over an open connection to the first instance.
Result<void> handOver(int fd, const std::string& message, Duration wait) {
  if (auto peer = checkPeer(fd, "the running instance"); !peer) return peer;
  IOBounds bounds = boundsFrom(wait, Context::Background());
  if (auto sent = SendAll(fd, message, bounds); !sent) return Fail("send", sent.error());
  ::shutdown(fd, SHUT_WR);
  return readAck(fd, bounds);
}

}  // namespace

// Builds the two ends; a friend of InstanceServer.
class InstanceStarter {
 public:
  static Result<std::unique_ptr<InstanceServer>> listen(int lockFd, const std::string& socketPath, Duration wait) {
    std::unique_ptr<InstanceServer> s(new InstanceServer());
    s->lockFd_ = lockFd;
    s->socketPath_ = socketPath;
    s->wait_ = wait;
    std::tie(s->stopped_, s->stop_) = WithCancel(Context::Background());
    auto addr = UnixAddr("bind", socketPath);
    if (!addr) return Fail(addr.error());
    auto fd = NewUnixSocket("socket", socketPath);
    if (!fd) return Fail(fd.error());
    s->listenFd_ = *fd;
    // The lock is ours, so whatever socket is there was left by an
    // instance that is gone.
    if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
      return Fail(SysError("remove stale socket", socketPath, errno));
    }
    if (::bind(s->listenFd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      return Fail(SysError("bind", socketPath, errno));
    }
    struct stat st;
    if (::lstat(socketPath.c_str(), &st) != 0) return Fail(SysError("stat", socketPath, errno));
    s->dev_ = st.st_dev;
    s->ino_ = st.st_ino;
    if (::chmod(socketPath.c_str(), 0600) != 0) return Fail(SysError("chmod", socketPath, errno));
    if (::listen(s->listenFd_, kBacklog) != 0) return Fail(SysError("listen", socketPath, errno));
    return s;
  }
};

InstanceOptions DefaultInstanceOptions() {
  InstanceOptions options;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') {
    options.folder = std::string(runtime) + "/" + std::string(kInstanceFolderName);
    return options;
  }
  options.folder =
      std::string(g_get_tmp_dir()) + "/" + std::string(kInstanceFolderName) + "-" + std::to_string(::geteuid());
  options.fallback = std::string(g_get_user_cache_dir()) + "/" + std::string(kInstanceFallbackFolderName);
  return options;
}

InstanceServer::~InstanceServer() {
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

void InstanceServer::Stop() {
  stop_();
  if (thread_.joinable()) thread_.join();
  if (socketPath_.empty()) return;
  struct stat st;
  if (::lstat(socketPath_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(socketPath_.c_str());
  socketPath_.clear();
}

void InstanceServer::Serve(std::function<void(InstanceMessage)> onMessage) {
  thread_ = std::thread([this, onMessage = std::move(onMessage)] { serveLoop(onMessage); });
}

void InstanceServer::serveLoop(const std::function<void(InstanceMessage)>& onMessage) {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopped_.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopped_.Done()) return;
    if (fds[0].revents == 0) continue;
    int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    serveOne(conn, onMessage);
    ::close(conn);
  }
}

// A connection of another user, an over-long, slow or malformed message:
// closed without an answer.
void InstanceServer::serveOne(int conn, const std::function<void(InstanceMessage)>& onMessage) {
  if (!checkPeer(conn, "the second start")) return;
  IOBounds bounds = boundsFrom(wait_, stopped_);
  auto bytes = readToEnd(conn, kInstanceMessageMax, bounds);
  if (!bytes) return;
  auto message = DecodeInstanceMessage(*bytes);
  if (!message) return;
  (void)SendAll(conn, std::string_view(&kAck, 1), bounds);
  onMessage(std::move(*message));
}

Result<InstanceStart> StartInstance(const InstanceOptions& options, const InstanceMessage& mine) {
  auto folder = chooseFolder(options);
  if (!folder) return Fail(folder.error());
  std::string lockPath = *folder + "/" + std::string(kInstanceLockName);
  std::string socketPath = *folder + "/" + std::string(kInstanceSocketName);
  auto message = EncodeInstanceMessage(mine);
  if (!message) return Fail(message.error());
  auto addr = UnixAddr("connect", socketPath);
  if (!addr) return Fail(addr.error());

  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return Fail(SysError("open", lockPath, errno));
  auto deadline = std::chrono::steady_clock::now() + options.wait;
  for (;;) {
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      auto server = InstanceStarter::listen(lockFd, socketPath, options.wait);
      if (!server) {
        ::close(lockFd);
        return Fail(server.error());
      }
      return InstanceStart{std::move(*server)};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      ::close(lockFd);
      return Fail(SysError("lock", lockPath, err));
    }
    // Another instance runs: hand the message over.
    auto fd = NewUnixSocket("socket", socketPath);
    if (!fd) {
      ::close(lockFd);
      return Fail(fd.error());
    }
    if (::connect(*fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      ::close(lockFd);
      auto handed = handOver(*fd, *message, options.wait);
      ::close(*fd);
      if (!handed) return Fail("hand over to the running instance", handed.error());
      return InstanceStart{};
    }
    int err = errno;
    ::close(*fd);
    // Not listening yet (or just gone, and its lock with it): try again.
    if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline) {
      ::close(lockFd);
      return Fail("reach the running instance", SysError("connect", socketPath, err));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace holvane::desktop
