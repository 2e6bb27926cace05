#include "holvaned/fake_ip_hint.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "base/text_forms.h"
#include "base/url.h"
#include "holvaned/constants.h"
#include "tun/interface.h"

namespace holvane::daemon {

namespace {

// One asynchronous lookup. The resolver owns it until it completes, so a
// request that can no longer be cancelled is left to a thread that waits
// for it and frees it then.
struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb cb{};
  ~Lookup() {
    if (cb.ar_result != nullptr) ::freeaddrinfo(cb.ar_result);
  }
};

std::vector<IpAddr> addressesOf(const addrinfo* list) {
  std::vector<IpAddr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.push_back(AddrPort::FromSockaddr(ss).Addr);
  }
  return out;
}

// The host's IPv4 addresses through getaddrinfo_a, or none when the lookup
// fails or takes longer than `timeout`.
std::vector<IpAddr> lookupIPv4(const std::string& host, Duration timeout) {
  auto req = std::make_unique<Lookup>();
  req->host = host;
  req->hints.ai_family = AF_INET;
  req->hints.ai_socktype = SOCK_STREAM;
  req->cb.ar_name = req->host.c_str();
  req->cb.ar_request = &req->hints;
  gaicb* list[] = {&req->cb};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return {};

  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((timeout - secs).count())};
  const gaicb* waiting[] = {&req->cb};
  // Woken early by a signal, it is simply not done: the hint is only a help.
  (void)::gai_suspend(waiting, 1, &ts);
  int state = ::gai_error(&req->cb);
  if (state == EAI_INPROGRESS) {
    if (::gai_cancel(&req->cb) == EAI_NOTCANCELED) {
      Lookup* left = req.release();
      std::thread([left] {
        const gaicb* w[] = {&left->cb};
        while (::gai_error(&left->cb) == EAI_INPROGRESS) (void)::gai_suspend(w, 1, nullptr);
        delete left;
      }).detach();
    }
    return {};
  }
  if (state != 0) return {};
  return addressesOf(req->cb.ar_result);
}

}  // namespace

std::string vpnPoolFakeIPMessage(const std::string& host, const std::vector<IpAddr>& addrs) {
  IpPrefix pool = tun::VPNv4Pool();
  for (const auto& a : addrs) {
    IpAddr v = a.Unmap();
    if (!pool.Contains(v)) continue;
    return fmt::format(
        "control host {} resolves to {} inside the VPN pool {} \u2014 a fake-ip DNS proxy (e.g. Clash) is "
        "intercepting it; add this domain to the proxy's fake-ip-filter or move its fake-ip-range outside the pool",
        Quote(host), v.String(), pool.String());
  }
  return "";
}

std::string controlFakeIPHint(const std::string& controlURL) {
  auto u = ParseURL(controlURL);
  if (!u || u->host.empty()) return "";
  if (auto literal = IpAddr::Parse(u->host)) return vpnPoolFakeIPMessage(u->host, {*literal});
  return vpnPoolFakeIPMessage(u->host, lookupIPv4(u->host, kFakeIPLookupTimeout));
}

}  // namespace holvane::daemon
