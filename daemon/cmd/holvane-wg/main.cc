// holvane-wg: one of our WireGuard devices as a standalone interface, for
// benchmarks and interoperability tests. It creates the TUN interface NAME,
// listens on UDP, and serves the configuration protocol on
// /var/run/wireguard/NAME.sock, so the standard `wg` tool configures and
// inspects it like any userspace implementation. It runs in the
// foreground until SIGINT or SIGTERM.
//
//   holvane-wg [-v] NAME
//
// HOLVANE_OFFLOAD_OFF="tso,uso,gro,udp-gso,udp-gro" (or "all") switches segmentation
// offloads off, for tests and benchmarks.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/sys_error.h"
#include "tun/linux_tun.h"
#include "wireguard/device.h"
#include "wireguard/udp_bind.h"

using namespace holvane;
using namespace holvane::wireguard;

namespace {

constexpr const char* kSocketDir = "/var/run/wireguard";

// Reads one line (without its line feed); false at the end of the stream.
bool readLine(int fd, std::string& buf, std::string& line) {
  for (;;) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    char tmp[4096];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// One client connection: any number of get and set operations.
void serveClient(Device& dev, int fd) {
  std::string buf, line;
  while (readLine(fd, buf, line)) {
    if (line == "get=1") {
      while (readLine(fd, buf, line) && !line.empty()) {
      }
      auto text = dev.IpcGet();
      writeAll(fd, (text ? *text + "errno=0\n" : "errno=-5\n") + "\n");
    } else if (line == "set=1") {
      std::string body;
      while (readLine(fd, buf, line) && !line.empty()) body += line + "\n";
      auto r = dev.IpcSet(body);
      int err = 0;
      if (!r) {
        auto* code = r.error().As<IpcErrno>();
        err = code ? code->value : EIO;
        fprintf(stderr, "configuration error: %s\n", r.error().Text().c_str());
      }
      writeAll(fd, "errno=" + std::to_string(err == 0 ? 0 : -err) + "\n\n");
    } else {
      writeAll(fd, "errno=-22\n\n");
      break;
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else {
      name = argv[i];
    }
  }
  if (name.empty()) {
    fprintf(stderr, "usage: holvane-wg [-v] NAME\n");
    return 2;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const char* offEnv = std::getenv("HOLVANE_OFFLOAD_OFF");
  auto offloads = tun::Offloads::Without(offEnv != nullptr ? offEnv : "");
  if (!offloads) {
    fprintf(stderr, "HOLVANE_OFFLOAD_OFF: %s\n", offloads.error().Text().c_str());
    return 2;
  }
  auto tun = tun::LinuxTun::Create(name, tun::kDefaultMTU, *offloads);
  if (!tun) {
    fprintf(stderr, "create tun %s: %s\n", name.c_str(), tun.error().Text().c_str());
    return 1;
  }
  std::string ifname = (*tun)->Name();
  auto dev = Device::Create(std::shared_ptr<tun::Device>(std::move(*tun)),
                            std::make_shared<UdpBind>(offloads->udpGso, offloads->udpGro),
                            Logger(verbose ? LogLevel::kVerbose : LogLevel::kError, "[wg/" + ifname + "] "));
  if (auto r = dev->Up(); !r) {
    fprintf(stderr, "up: %s\n", r.error().Text().c_str());
    return 1;
  }

  ::mkdir(kSocketDir, 0755);
  std::string path = std::string(kSocketDir) + "/" + ifname + ".sock";
  ::unlink(path.c_str());
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  mode_t old = umask(077);
  int b = ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  umask(old);
  if (b != 0 || ::listen(ls, 16) != 0) {
    fprintf(stderr, "listen %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  int stopPipe[2];
  if (pipe(stopPipe) != 0) return 1;
  std::thread acceptor([&] {
    for (;;) {
      pollfd fds[2] = {{ls, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([&dev, c] { serveClient(*dev, c); }).detach();
    }
  });
  fprintf(stderr, "holvane-wg: interface %s up, configuration socket %s\n", ifname.c_str(), path.c_str());

  int sig = 0;
  sigwait(&sigs, &sig);
  (void)!::write(stopPipe[1], "x", 1);
  acceptor.join();
  ::close(ls);
  ::unlink(path.c_str());
  dev->Close();
  return 0;
}
