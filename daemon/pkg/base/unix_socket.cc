/*
 * Fills socket addresses, opens sockets and asks for a peer's uid, with each failure returned as a
 * SysError built from an errno value.
 */
#include "base/unix_socket.h"

#include <cerrno>
#include <cstring>

#include "base/sys_error.h"

namespace holvane {

Result<sockaddr_un> UnixAddr(std::string_view op, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // On Linux sun_path has 108 bytes and the last must stay zero, which the zeroed addr provides:
  // 107 bytes fit, 108 fail. An empty path gets the same error.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Fail(SysError(op, path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Result<int> NewUnixSocket(std::string_view op, const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError(op, path, errno));
  return fd;
}

Result<uid_t> PeerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the connection was set up, so a descriptor handed
  // on later does not change the uid.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Fail(SysError("getsockopt SO_PEERCRED", "", errno));
  return cred.uid;
}

}  // namespace holvane
