/*
 * Turns STUN entry texts into host and port pairs, then picks one socket address from a list of
 * them. Parsing looks only at the text and stops at the first fault it meets. Picking walks the
 * list in order: an IP literal is taken at once, while a name goes to a helper thread that asks
 * the system's resolver. One deadline bounds the waiting for the whole walk, so a slow name uses
 * up the time of those behind it.
 */
#include "ice/stun_url.h"

#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/text_forms.h"
#include "ice/constants.h"

namespace holvane::ice {

namespace {

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The end check refuses trailing text such as "80x", and a number too large for unsigned comes
// back as an error. The range is tested before the narrowing cast, which would turn 65536 into 0.
Result<uint16_t> parsePort(std::string_view text) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535) {
    return Failf("invalid port {}", Quote(text));
  }
  return static_cast<uint16_t>(v);
}

// One lookup on a thread of its own, so that the caller can stop waiting
// while the system's resolver goes on; the thread then ends by itself.
std::optional<IpAddr> lookup(const std::string& host, TimePoint deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<IpAddr> addr;
  };
  // Owned by the thread and the caller together, since a caller that times out returns before the
  // thread stores its result.
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    std::optional<IpAddr> found;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      for (addrinfo* r = res; r != nullptr && !found; r = r->ai_next) {
        if (r->ai_family != AF_INET && r->ai_family != AF_INET6) continue;
        sockaddr_storage ss{};
        std::memcpy(&ss, r->ai_addr, r->ai_addrlen);
        found = AddrPort::FromSockaddr(ss).Addr;
      }
      ::freeaddrinfo(res);
    }
    // Locked only after the lookup, so a slow resolver never holds up the caller's timed wait.
    std::lock_guard lk(shared->mu);
    shared->addr = found;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lk(shared->mu);
  // The predicate also covers a result stored before the wait began. After a timeout addr is still
  // empty, which reads as not resolved.
  shared->cv.wait_until(lk, deadline, [&] { return shared->done; });
  return shared->addr;
}

}  // namespace

Result<StunURL> parseStunURL(std::string_view text) {
  size_t colon = text.find(':');
  // Without a colon this is the whole text. For "stun.example.org:3478" it is "stun.example.org",
  // whose dots fail the letters test, so the cause is a missing scheme, not an unsupported one.
  std::string scheme = ToLower(text.substr(0, colon));
  bool letters =
      !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (colon == std::string_view::npos || !letters) return Failf("missing \"stun:\" scheme");
  if (scheme != "stun") return Failf("unsupported scheme {}", Quote(scheme));
  std::string_view rest = text.substr(colon + 1);
  StunURL u{"", kDefaultStunPort};
  std::string_view portText;
  bool hasPort = false;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Failf("missing \"]\" in host");
    u.Host = std::string(rest.substr(1, close - 1));
    auto addr = IpAddr::Parse(u.Host);
    if (!addr || !addr->Is6() || u.Host.find('%') != std::string::npos)
      return Failf("invalid IPv6 host {}", Quote(u.Host));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Failf("unexpected {} after host", Quote(after));
      portText = after.substr(1);
      hasPort = true;
    }
  } else {
    // Splitting at the last colon leaves the others of an unbracketed IPv6 address in the host,
    // where the character check refuses them.
    size_t c = rest.rfind(':');
    if (c != std::string_view::npos) {
      portText = rest.substr(c + 1);
      rest = rest.substr(0, c);
      hasPort = true;
    }
    for (char ch : rest) {
      if (!isHostNameChar(ch)) return Failf("invalid host {}", Quote(rest));
    }
    u.Host = std::string(rest);
  }
  // An empty host passes the character loop, so "stun::3478" is stopped here, before its port is
  // read.
  if (u.Host.empty()) return Failf("missing host");
  if (hasPort) {
    auto port = parsePort(portText);
    if (!port) return Fail(port.error());
    u.Port = *port;
  }
  return u;
}

Result<std::vector<StunURL>> parseStunURLs(const std::vector<std::string>& entries) {
  std::vector<StunURL> out;
  for (const auto& e : entries) {
    auto u = parseStunURL(e);
    if (!u) return Fail("parse STUN URL " + Quote(e), u.error());
    out.push_back(*u);
  }
  return out;
}

std::optional<AddrPort> resolveFirstStunServer(const std::vector<StunURL>& servers, Duration budget) {
  TimePoint deadline = std::chrono::steady_clock::now() + budget;
  for (const auto& s : servers) {
    if (auto literal = IpAddr::Parse(s.Host); literal && s.Host.find('%') == std::string::npos) {
      return AddrPort{*literal, s.Port};
    }
    // Checked after the literal test, so a literal is returned even when the budget is spent. The
    // first name reached after the deadline ends the walk, including any literals behind it.
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (auto addr = lookup(s.Host, deadline)) return AddrPort{*addr, s.Port};
  }
  return std::nullopt;
}

}  // namespace holvane::ice
