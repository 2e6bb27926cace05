#include "ipc/listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/private_file.h"
#include "base/sys_error.h"
#include "base/unix_socket.h"

namespace holvane::ipc {

namespace fs = std::filesystem;

const Error kErrListenerClosed = Error::Named("use of closed network connection");

namespace {

// Connections waiting for Accept; handshakes are quick, so few wait.
constexpr int kBacklog = 128;

Error listenError(const std::string& path, const Error& cause) {
  return Error::WithCause(fmt::format("listen named pipe {}: {}", path, cause.Text()), cause);
}

// The socket's folder: made 0700 when missing; an existing one must be
// writable by no other user (else someone could swap the socket file),
// unless it is sticky like /tmp, where only the file's owner may remove it.
Result<void> checkFolder(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  if (auto made = MakePrivateDirs(dir); !made) return made;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysError("stat", dir.string(), errno));
  bool sticky = (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
    return Failf("folder {} is writable by other users", dir.string());
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0 && !sticky) {
    return Failf("folder {} belongs to uid {}", dir.string(), st.st_uid);
  }
  return Ok();
}

// True when `path` is a socket that nobody listens on any more.
bool isDeadSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(probe);
  return rc != 0 && err == ECONNREFUSED;
}

Result<void> bindSocket(int fd, const std::string& path, const sockaddr_un& addr) {
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Ok();
  int err = errno;
  if (err == EADDRINUSE && isDeadSocket(path, addr)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove stale socket", path, errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Ok();
    err = errno;
  }
  return Fail(SysError("bind", path, err));
}

}  // namespace

AuthListener::~AuthListener() {
  Close();
  if (fd_ >= 0) ::close(fd_);
}

void AuthListener::Close() {
  if (closed_.Done()) return;
  close_();
  // Remove the file only if it is still ours: a newer daemon may have
  // replaced it meanwhile.
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

bool AuthListener::peerAdmitted(int fd) const {
  auto uid = PeerUID(fd);
  if (!uid) return false;
  return *uid == ownUID_ || *uid == 0 || (extraUID_ != kNoUID && static_cast<int64_t>(*uid) == extraUID_);
}

Result<Conn> AuthListener::Accept() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {closed_.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("accept", path_, errno));
    }
    if (closed_.Done()) return Fail(kErrListenerClosed);
    if (fds[0].revents == 0) continue;

    Conn conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.Valid()) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
      return Fail(SysError("accept", path_, err));
    }
    if (!peerAdmitted(conn.Fd())) continue;
    if (!AuthHandshakeServer(conn.Fd(), key_, closed_, handshakeTimeout_)) {
      if (closed_.Done()) return Fail(kErrListenerClosed);
      continue;
    }
    return conn;
  }
}

Result<std::unique_ptr<AuthListener>> ListenAuthenticated(const std::string& path, std::span<const uint8_t> key) {
  return ListenAuthenticatedForUID(path, key, kNoUID);
}

Result<std::unique_ptr<AuthListener>> ListenAuthenticatedForUID(const std::string& path, std::span<const uint8_t> key,
                                                                int64_t uid) {
  if (auto ok = CheckKeyLen(key); !ok) return Fail(listenError(path, ok.error()));
  if (uid != kNoUID && (uid < 0 || uid > static_cast<int64_t>(static_cast<uid_t>(-1) - 1))) {
    return Fail(listenError(path, Errorf("invalid uid {}", uid)));
  }
  auto addr = UnixAddr("bind", path);
  if (!addr) return Fail(listenError(path, addr.error()));
  if (auto folder = checkFolder(path); !folder) return Fail(listenError(path, folder.error()));

  auto fd = NewUnixSocket("socket", path);
  if (!fd) return Fail(listenError(path, fd.error()));
  std::unique_ptr<AuthListener> l(new AuthListener());
  l->fd_ = *fd;
  l->path_ = path;
  std::copy(key.begin(), key.end(), l->key_.begin());
  l->ownUID_ = ::geteuid();
  l->extraUID_ = uid;
  std::tie(l->closed_, l->close_) = WithCancel(Context::Background());

  if (auto bound = bindSocket(l->fd_, path, *addr); !bound) return Fail(listenError(path, bound.error()));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(listenError(path, SysError("stat", path, errno)));
  l->dev_ = st.st_dev;
  l->ino_ = st.st_ino;
  // From here on a failure removes the file again (through the destructor).
  // The mode is set after bind, so for a moment it follows the umask; the
  // uid check on every connection covers that moment.
  if (::chmod(path.c_str(), 0600) != 0) return Fail(listenError(path, SysError("chmod", path, errno)));
  if (uid != kNoUID && ::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1)) != 0) {
    return Fail(listenError(path, SysError("chown", path, errno)));
  }
  if (::listen(l->fd_, kBacklog) != 0) return Fail(listenError(path, SysError("listen", path, errno)));
  return l;
}

}  // namespace holvane::ipc
