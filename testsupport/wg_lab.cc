/*
 * Builds a two-sided WireGuard test bed and measures traffic through it. Build creates the
 * namespaces, keys and veth link; StartDevice then launches a side's program, and Configure tells
 * it about the other side. What is known about both sides lives in sides_, so a side's
 * configuration is derived from its peer's entry, and the Change methods update that entry after
 * moving a side. TunnelStream is independent of the lab: it takes namespace names, opens one TCP
 * connection between them, and runs a sending and a receiving thread that share stop_.
 */
#include "testsupport/wg_lab.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/encoding.h"
#include "base/netaddr.h"
#include "base/sys_error.h"
#include "testsupport/programs.h"

namespace holvane::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Network namespaces do not separate the file system, so this process sees sockets made by
// programs running inside them. The two sides are told apart by interface name.
constexpr const char* kSocketDir = "/var/run/wireguard";
constexpr uint16_t kStreamPort = 5299;
constexpr const char* kSideNames[2] = {"A", "B"};
constexpr const char* kUnderlay[2] = {"172.30.0.1", "172.30.0.2"};
constexpr const char* kTunnel[2] = {"10.88.0.1", "10.88.0.2"};
constexpr uint16_t kPorts[2] = {51820, 51821};

std::string socketOf(const WgSide& s) { return std::string(kSocketDir) + "/" + s.ifname + ".sock"; }

// Polls `cond` every 20 ms until it holds or `limit` passes.
template <typename F>
bool waitUntil(F cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // The condition is tested before the clock, so it runs at least once even with a zero limit.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void writeKeyFile(const std::string& path, const wg::Key& key) {
  // The temporary stream closes at the end of this statement, so the key is flushed before the
  // mode changes.
  std::ofstream(path) << Base64Encode(key) << "\n";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

std::string WgImplName(WgImpl impl) { return impl == WgImpl::kOurs ? "ours" : "wireguard-go"; }

std::string WgLab::Unavailable(const std::string& ours) {
  if (!HaveRoot()) return "needs root for network namespaces";
  for (const std::string& p :
       {std::string(kWgProgram), std::string(kWireguardGoProgram), std::string(kPingProgram), ours}) {
    if (::access(p.c_str(), X_OK) != 0) return p + " is not installed";
  }
  return "";
}

WgLab::WgLab(std::string tag, std::string ours) : ours_(std::move(ours)), netns_(std::move(tag)) {}

WgLab::~WgLab() {
  // Runs while netns_ is still alive, which StopDevice needs to query the interface. Sides without
  // a process are skipped, so this also works after a failed Build.
  for (int s : {kA, kB}) StopDevice(s);
}

// Must succeed before the other steps. Both key pairs are made here, not in StartDevice, so either
// side can be configured with its peer's public key whether or not that peer is running.
Result<void> WgLab::Build() {
  for (int s : {kA, kB}) {
    WgSide& side = sides_[s];
    auto ns = netns_.Add(kSideNames[s]);
    if (!ns) return Fail(ns.error());
    side.ns = *ns;
    side.ifname = netns_.Name(std::string("w") + kSideNames[s]);
    side.underlay = kUnderlay[s];
    side.tunnel = kTunnel[s];
    side.port = kPorts[s];
    auto keys = wg::GenerateKeyPair();
    if (!keys) return Fail(keys.error());
    side.keys = *keys;
    writeKeyFile(dir_.Join(std::string(kSideNames[s]) + ".key"), side.keys.Private);
  }
  // The /24 puts both addresses in one subnet, so the sides reach each other without added routes.
  auto link =
      netns_.Link(sides_[kA].ns, std::string(kUnderlay[kA]) + "/24", sides_[kB].ns, std::string(kUnderlay[kB]) + "/24");
  if (!link) return Fail(link.error());
  sides_[kA].veth = link->a;
  sides_[kB].veth = link->b;
  for (int s : {kA, kB}) {
    if (auto r = netns_.WaitUp(sides_[s].ns, sides_[s].veth, 10s); !r) return r;
  }
  return Ok();
}

Result<void> WgLab::StartDevice(int s, WgImpl impl, const std::vector<std::string>& env) {
  WgSide& side = sides_[s];
  side.impl = impl;
  std::map<std::string, std::string> vars;
  for (const auto& e : env) {
    auto eq = e.find('=');
    // Splits at the first '=', so "ASAN_OPTIONS=detect_leaks=0" yields the value "detect_leaks=0".
    // Entries without '=' are dropped.
    if (eq != std::string::npos) vars[e.substr(0, eq)] = e.substr(eq + 1);
  }
  std::vector<std::string> args = {"netns", "exec", side.ns};
  if (impl == WgImpl::kOurs) {
    args.insert(args.end(), {ours_, side.ifname});
  } else {
    // try_emplace keeps a LOG_LEVEL the caller passed in `env`.
    vars.try_emplace("LOG_LEVEL", "error");
    // -f keeps wireguard-go in the foreground; otherwise it would detach and the child held here
    // would no longer be the device.
    args.insert(args.end(), {kWireguardGoProgram, "-f", side.ifname});
  }
  side.process = std::make_unique<ChildProcess>(kIpProgram, args, vars);
  // The socket is the sign of readiness for both programs. On a timeout the process stays in
  // side.process, so StopDevice still ends it.
  if (!waitUntil([&] { return fs::exists(socketOf(side)); }, 30s)) {
    return Failf("no configuration socket for {} ({}): {}", side.ifname, WgImplName(impl), side.process->Output());
  }
  // The /24 also creates the route that sends traffic for the other tunnel address into this
  // interface; `wg set` adds no routes.
  for (const auto& cmd : {std::vector<std::string>{"addr", "add", side.tunnel + "/24", "dev", side.ifname},
                          std::vector<std::string>{"link", "set", side.ifname, "mtu", "1280", "up"}}) {
    if (auto r = netns_.Ip(side.ns, cmd); !r) return Fail(r.error());
  }
  return Ok();
}

void WgLab::StopDevice(int s) {
  WgSide& side = sides_[s];
  if (!side.process) return;
  side.process->Signal(SIGTERM);
  // SIGTERM gives the program five seconds to clean up before it is killed; the wait after that
  // collects the killed process.
  if (!side.process->Wait(5s)) side.process->Signal(SIGKILL);
  (void)side.process->Wait(5s);
  side.process.reset();
  // The interface and the socket go with the process; a socket left by a
  // killed one is removed.
  waitUntil([&] { return !netns_.Ip(side.ns, {"link", "show", side.ifname}); }, 5s);
  // A leftover socket would make the next StartDevice believe its device is ready at once.
  fs::remove(socketOf(side));
}

Result<void> WgLab::Configure(int s, bool withEndpoint, const std::string& pskFile) {
  const WgSide& side = sides_[s];
  const WgSide& peer = sides_[Other(s)];
  std::vector<std::string> args = {"set",         side.ifname,
                                   "private-key", dir_.Join(std::string(kSideNames[s]) + ".key"),
                                   "listen-port", std::to_string(side.port),
                                   "peer",        Base64Encode(peer.keys.Public),
                                   "allowed-ips", peer.tunnel + "/32"};
  // This and the endpoint must come after "peer", because wg applies them to the peer named before
  // them.
  if (!pskFile.empty()) args.insert(args.end(), {"preshared-key", pskFile});
  if (withEndpoint) args.insert(args.end(), {"endpoint", peer.underlay + ":" + std::to_string(peer.port)});
  auto r = Wg(s, args);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<void> WgLab::Up(WgImpl a, WgImpl b) {
  if (auto r = StartDevice(kA, a); !r) return r;
  if (auto r = StartDevice(kB, b); !r) return r;
  for (int s : {kA, kB}) {
    if (auto r = Configure(s); !r) return r;
  }
  // The ping triggers the handshake, so success shows that keys, endpoints and allowed IPs match.
  if (!Ping(kA)) return Fail(Error("no ping through the tunnel"));
  return Ok();
}

Result<CommandOutput> WgLab::Wg(int s, std::vector<std::string> args) {
  return netns_.Exec(sides_[s].ns, kWgProgram, args);
}

// With both -c and -w, ping goes on probing until three replies arrive or the deadline passes, so
// probes lost during the handshake do not fail it.
bool WgLab::Ping(int from, int seconds) {
  return netns_
      .Exec(sides_[from].ns, kPingProgram,
            {"-c", "3", "-i", "0.2", "-w", std::to_string(seconds), sides_[Other(from)].tunnel})
      .has_value();
}

// Reads just the first peer, which is enough because Configure sets up one per side. A failed
// command gives an empty vector.
std::vector<std::string> WgLab::PeerDump(int s) {
  auto out = Wg(s, {"show", sides_[s].ifname, "dump"});
  if (!out) return {};
  std::istringstream lines(out->out);
  std::string line;
  std::getline(lines, line);  // the interface line
  std::getline(lines, line);
  std::vector<std::string> fields;
  std::istringstream f(line);
  for (std::string x; std::getline(f, x, '\t');) fields.push_back(x);
  return fields;
}

std::string WgLab::PeerEndpoint(int s) {
  auto fields = PeerDump(s);
  // The size test covers a failed dump; "(none)" is what wg prints for a peer without an endpoint.
  return fields.size() > 2 && fields[2] != "(none)" ? fields[2] : "";
}

Result<void> WgLab::ChangePort(int s, uint16_t port) {
  auto r = Wg(s, {"set", sides_[s].ifname, "listen-port", std::to_string(port)});
  if (!r) return Fail(r.error());
  // The other side is not told; it follows once an authenticated packet arrives from the new port.
  // Recording the port lets a later Configure of that side use it.
  sides_[s].port = port;
  return Ok();
}

Result<void> WgLab::ChangeAddress(int s, const std::string& address) {
  WgSide& side = sides_[s];
  // Without this the system removes every address of the subnet along with
  // its first one.
  if (auto r = netns_.Exec(
          side.ns, kSysctlProgram,
          {"-qw", "net.ipv4.conf.all.promote_secondaries=1", "net.ipv4.conf." + side.veth + ".promote_secondaries=1"});
      !r) {
    return Fail(r.error());
  }
  // The new address goes on before the old one comes off, so the link is not left without one.
  // `address` carries no prefix and should lie in the link's /24 to stay reachable.
  if (auto r = netns_.Ip(side.ns, {"addr", "add", address + "/24", "dev", side.veth}); !r) return Fail(r.error());
  if (auto r = netns_.Ip(side.ns, {"addr", "del", side.underlay + "/24", "dev", side.veth}); !r) return Fail(r.error());
  side.underlay = address;
  return Ok();
}

Result<std::string> WgLab::AddNeighbour(int s) {
  auto ns = netns_.Add("N");
  if (!ns) return Fail(ns.error());
  auto link = netns_.Link(*ns, "172.31.0.3/24", sides_[s].ns, "172.31.0.2/24");
  if (!link) return Fail(link.error());
  if (auto r = netns_.WaitUp(*ns, link->a, 10s); !r) return Fail(r.error());
  return *ns;
}

// ---------------------------------------------------------------- stream

Result<std::unique_ptr<TunnelStream>> TunnelStream::Start(const std::string& fromNs, const std::string& toNs,
                                                          const std::string& to) {
  // The constructor is private, so make_unique cannot be used. On an early return the destructor
  // closes whatever was opened.
  std::unique_ptr<TunnelStream> s(new TunnelStream);
  auto addr = IpAddr::Parse(to);
  if (!addr) return Fail(addr.error());
  const AddrPort dst{*addr, kStreamPort};
  sockaddr_storage sa;
  socklen_t len = dst.ToSockaddr(sa);
  Result<void> made = Ok();
  // A socket stays in the namespace where it was created, so only creation and connection setup
  // run inside; later calls work from any thread. The lambda returns nothing, so socket errors
  // come out through `made`.
  auto listened = RunInNetns(toNs, [&] {
    s->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s->listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The backlog lets connect below finish before accept4 is called on this same thread.
    if (::bind(s->listener_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(s->listener_, 1) != 0) {
      made = Fail(SysError("listen", to, errno));
    }
  });
  if (!listened) return Fail(listened.error());
  if (!made) return Fail(made.error());
  auto connected = RunInNetns(fromNs, [&] {
    s->sender_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s->sender_, reinterpret_cast<sockaddr*>(&sa), len) != 0) made = Fail(SysError("connect", to, errno));
  });
  if (!connected) return Fail(connected.error());
  if (!made) return Fail(made.error());
  s->receiver_ = ::accept4(s->listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (s->receiver_ < 0) return Fail(SysError("accept", to, errno));
  // Set before the threads start, because receive() reads it through Elapsed().
  s->start_ = std::chrono::steady_clock::now();
  s->receiveThread_ = std::thread([p = s.get()] { p->receive(); });
  s->sendThread_ = std::thread([p = s.get()] { p->send(); });
  return s;
}

TunnelStream::~TunnelStream() {
  // The threads must be joined before their descriptors are closed.
  Stop();
  for (int fd : {listener_, receiver_, sender_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Both loops poll for at most 50 ms, so they notice stop_ soon even on a stalled tunnel. The
// joinable checks allow repeated calls.
void TunnelStream::Stop() {
  stop_ = true;
  if (sendThread_.joinable()) sendThread_.join();
  if (receiveThread_.joinable()) receiveThread_.join();
}

std::chrono::milliseconds TunnelStream::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
}

// Returns a copy, so it can be called while data flows; the last bucket may then be partial.
// Silence at the end adds no zero buckets.
std::vector<uint64_t> TunnelStream::Buckets() {
  std::lock_guard lk(mu_);
  return buckets_;
}

void TunnelStream::send() {
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  while (!stop_) {
    pollfd p{sender_, POLLOUT, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    // Short writes are ignored since only the byte count matters. MSG_NOSIGNAL turns a closed
    // connection into an error instead of a SIGPIPE that would end the test.
    if (::send(sender_, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) return;
  }
}

void TunnelStream::receive() {
  std::vector<uint8_t> buf(256 * 1024);
  while (!stop_) {
    pollfd p{receiver_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(receiver_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0) continue;
    size_t bucket = static_cast<size_t>(Elapsed() / kBucket);
    std::lock_guard lk(mu_);
    // Growing fills gaps with zeros: bytes at 250 ms land in bucket 2, and if the next come at 730
    // ms, in bucket 7, buckets 3 to 6 show the stall as 0.
    if (buckets_.size() <= bucket) buckets_.resize(bucket + 1, 0);
    buckets_[bucket] += static_cast<uint64_t>(n);
  }
}

// ---------------------------------------------------------------- memory

double ResidentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // stod skips the blanks and stops before "kB", so "VmRSS: 20480 kB" gives 20. If the process
    // is gone the file does not open and the result is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return -1;
}

}  // namespace holvane::testsupport
