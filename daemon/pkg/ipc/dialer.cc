/*
 * Connects to the daemon's Unix socket and hands back a Conn only once the server's owner and the
 * handshake have been checked. DialAuthenticated tests the key length and the context before it
 * creates a socket, then connects, calls checkServerOwner and answers the challenge last. A
 * failing step returns its error and no connection.
 */
#include "ipc/dialer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"
#include "base/unix_socket.h"
#include "ipc/handshake.h"

namespace holvane::ipc {

namespace {

bool trustedUID(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Both the file at `path` and the process behind the connection must be
// this user's or root's.
Result<void> checkServerOwner(int fd, const std::string& path) {
  struct stat st;
  // lstat does not follow symbolic links, so a link at `path` is judged by its own owner, not its
  // target's.
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("dial unix", path, errno));
  if (!trustedUID(st.st_uid)) return Failf("dial unix {}: socket belongs to uid {}", path, st.st_uid);
  auto peer = PeerUID(fd);
  if (!peer) return Fail(Error::Wrap(fmt::format("dial unix {}", path), peer.error()));
  if (!trustedUID(*peer)) return Failf("dial unix {}: socket belongs to uid {}", path, *peer);
  return Ok();
}

}  // namespace

Result<Conn> DialAuthenticated(const Context& ctx, const std::string& path, std::span<const uint8_t> key) {
  if (auto ok = CheckKeyLen(key); !ok) return Fail(ok.error());
  if (auto err = ctx.Err()) return Fail(Error::Wrap(fmt::format("dial unix {}", path), *err));
  auto addr = UnixAddr("dial unix", path);
  if (!addr) return Fail(addr.error());
  auto fd = NewUnixSocket("dial unix", path);
  if (!fd) return Fail(fd.error());
  // Conn takes the descriptor before connect, so the error returns below need no close of their
  // own.
  Conn conn(*fd);
  while (::connect(conn.Fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == EINTR) continue;
    if (errno == EISCONN) break;  // an interrupted connect that went through
    return Fail(SysError("dial unix", path, errno));
  }
  // This must come before the handshake: the HMAC answer is sent only to a peer whose owner
  // passed.
  if (auto owner = checkServerOwner(conn.Fd(), path); !owner) return Fail(owner.error());
  if (auto auth = AuthHandshakeClient(conn.Fd(), key, ctx); !auth) return Fail("ipc auth", auth.error());
  return conn;
}

}  // namespace holvane::ipc
