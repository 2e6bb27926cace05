/*
 * Turns a control URL into a warning text when its host is, or resolves to, an address inside the
 * VPN pool, and into an empty string otherwise. A literal address is checked directly; a name goes
 * through a process-wide set of lookups, each run on a detached thread so that the caller waits
 * only a bounded time. No answer in time, a failed lookup and no match in the pool all look the
 * same to the caller: no hint.
 */
#include "holvaned/fake_ip_hint.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/text_forms.h"
#include "base/url.h"
#include "holvaned/constants.h"
#include "tun/interface.h"

namespace holvane::daemon {

struct HostLookups::Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<IpAddr> addrs;
};

std::vector<IpAddr> HostLookups::Addresses(const std::string& host, Duration wait) {
  std::shared_ptr<Lookup> lookup;
  {
    std::lock_guard lk(mu_);
    // Callers share a lookup only while it runs; a finished one is replaced, so its answer is not
    // a cache.
    std::shared_ptr<Lookup>& last = lookups_[host];
    bool running = false;
    if (last) {
      std::lock_guard llk(last->mu);
      running = !last->done;
    }
    if (!running) {
      auto next = std::make_shared<Lookup>();
      try {
        // The thread holds what it uses itself: never this object.
        std::thread([next, host, resolve = resolve_] {
          std::vector<IpAddr> addrs = resolve(host);
          std::lock_guard llk(next->mu);
          next->addrs = std::move(addrs);
          next->done = true;
          next->cv.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        // The map entry is still null or finished here, so the next call tries again.
        return {};  // at the thread limit: the hint is only a help
      }
      last = std::move(next);
    }
    lookup = last;
  }
  // mu_ is already released, so a slow host does not hold up lookups of others. After a timeout
  // the thread runs on, and a later call can join it.
  std::unique_lock lk(lookup->mu);
  if (!lookup->cv.wait_for(lk, wait, [&] { return lookup->done; })) return {};
  return lookup->addrs;
}

std::vector<IpAddr> HostLookups::ResolveIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return {};
  std::vector<IpAddr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The length check keeps the copy below within ss.
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.push_back(AddrPort::FromSockaddr(ss).Addr);
  }
  ::freeaddrinfo(list);
  return out;
}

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
  // The daemon's one set: a lookup left running outlives any caller.
  static HostLookups lookups;
  return vpnPoolFakeIPMessage(u->host, lookups.Addresses(u->host, kFakeIPLookupTimeout));
}

}  // namespace holvane::daemon
