/*
 * Runs one wireguard-go process inside a given namespace for as long as its object lives. Start
 * returns once the configuration socket exists; Configure and Up then work on the running device
 * through the lab, which must outlive the object. The destructor ends the process and clears the
 * socket.
 */
#include "testsupport/wireguard_go.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "testsupport/programs.h"

namespace holvane::testsupport {

namespace fs = std::filesystem;

namespace {

std::string socketPath(const std::string& ifname) { return "/var/run/wireguard/" + ifname + ".sock"; }

}  // namespace

Result<std::unique_ptr<WireguardGo>> WireguardGo::Start(NetnsLab& lab, const std::string& ns,
                                                        const std::string& ifname) {
  // wg is not needed until Configure, but checking it here reports a missing tool before a process
  // is started.
  for (const char* p : {kWgProgram, kWireguardGoProgram}) {
    if (!fs::exists(p)) return Fail(Error(std::string(p) + " is not installed"));
  }
  std::unique_ptr<WireguardGo> w(new WireguardGo(lab, ns, ifname));
  // -f keeps the program in the foreground, so the destructor's signal reaches the device itself.
  w->proc_ = std::make_unique<ChildProcess>(
      kIpProgram, std::vector<std::string>{"netns", "exec", ns, kWireguardGoProgram, "-f", ifname},
      std::map<std::string, std::string>{{"LOG_LEVEL", "error"}});
  if (!w->proc_->Started()) return Fail(Error("start wireguard-go"));
  const std::string sock = socketPath(ifname);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(sock) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop ends on success or on timeout, so the socket is checked again. When this fails,
  // destroying `w` stops the process.
  if (!fs::exists(sock)) return Fail(Error("wireguard-go made no socket: " + w->proc_->Output()));
  return w;
}

WireguardGo::~WireguardGo() {
  if (proc_) {
    proc_->Signal(SIGTERM);
    (void)proc_->Wait(std::chrono::seconds(10));
    proc_.reset();
  }
  std::error_code ec;
  // The error_code form does not throw, which matters in a destructor, and a socket the program
  // already removed is no error.
  fs::remove(socketPath(ifname_), ec);
}

Result<void> WireguardGo::Configure(const wg::KeyPair& keys, uint16_t port, const wg::Key& peer,
                                    const std::string& allowedIps, const std::string& endpoint) {
  // wg takes the private key from a file, not as an argument; a repeated call overwrites the same
  // file.
  const std::string keyFile = dir_.Join("private.key");
  { std::ofstream(keyFile) << Base64Encode(keys.Private) << "\n"; }
  fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> args = {
      "set",         ifname_,   "private-key", keyFile, "listen-port", std::to_string(port), "peer", Base64Encode(peer),
      "allowed-ips", allowedIps};
  // With no endpoint, the device waits for the peer to make contact first.
  if (!endpoint.empty()) {
    args.push_back("endpoint");
    args.push_back(endpoint);
  }
  if (auto r = lab_.Exec(ns_, kWgProgram, args); !r) return Fail("wg set", r.error());
  return Ok();
}

Result<void> WireguardGo::Up(const std::string& address, int mtu) {
  if (auto r = lab_.Ip(ns_, {"addr", "add", address, "dev", ifname_}); !r) return Fail("address", r.error());
  if (auto r = lab_.Ip(ns_, {"link", "set", ifname_, "mtu", std::to_string(mtu), "up"}); !r) {
    return Fail("link up", r.error());
  }
  return Ok();
}

}  // namespace holvane::testsupport
