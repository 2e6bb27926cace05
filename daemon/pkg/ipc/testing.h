// Helpers shared by the ipc tests: a private temporary folder and a raw
// client that speaks the handshake by hand.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "ipc/key.h"
#include "testsupport/temp_dir.h"

namespace holvane::ipc::testing {

// A folder under /tmp (short, so socket paths fit), removed afterwards.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("hvipc") {}
};

inline IPCKey TestKey(uint8_t fill) {
  IPCKey k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(fill + i);
  return k;
}

// A connected socket to `path`, or -1.
inline int RawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly `n` bytes, or fewer when the stream ends or `timeoutMs`
// passes without data.
inline std::string ReadN(int fd, size_t n, int timeoutMs = 20'000) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    char buf[256];
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// True when the peer closed the stream (waits up to `timeoutMs`).
inline bool SeesEnd(int fd, int timeoutMs = 20'000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

inline void SendText(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

}  // namespace holvane::ipc::testing
