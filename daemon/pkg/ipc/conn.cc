/*
 * Moves, gives away and closes the one descriptor a Conn owns, with -1 marking an empty Conn.
 */
#include "ipc/conn.h"

#include <unistd.h>

namespace holvane::ipc {

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

int Conn::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace holvane::ipc
