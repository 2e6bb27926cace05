// holvane-bench-bridge-relay: the bridge child of holvane-desktop in the
// start-up benchmark. It connects to the stand-in bridge that the benchmark
// keeps running (fake-bridge.mjs serving HOLVANE_FAKE_BRIDGE_LISTEN) and
// copies its standard input there and the stand-in's answers to its
// standard output, so that a start of the shell pays for the exec of a small
// compiled program, as with the real bridge, and not for node's start-up.
//
// The end of standard input is passed on (the stand-in then answers what it
// still runs and ends the connection); the connection's end ends the relay.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kSocketVariable[] = "HOLVANE_FAKE_BRIDGE_LISTEN";

// Writes all of `data`; false when the other side is gone.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int connectTo(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main() {
  const char* path = std::getenv(kSocketVariable);
  if (path == nullptr || *path == '\0') {
    std::fprintf(stderr, "holvane-bench-bridge-relay: %s is not set\n", kSocketVariable);
    return 1;
  }
  int standIn = connectTo(path);
  if (standIn < 0) {
    std::fprintf(stderr, "holvane-bench-bridge-relay: connect %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {standIn, POLLIN, 0}};
  char buf[65536];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents != 0) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) {
        if (!writeAll(standIn, buf, static_cast<size_t>(n))) return 0;
      } else if (n == 0 || errno != EINTR) {
        ::shutdown(standIn, SHUT_WR);
        fds[0].fd = -1;  // poll skips it from now on
      }
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::read(standIn, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !writeAll(STDOUT_FILENO, buf, static_cast<size_t>(n))) return 0;
    }
  }
}
