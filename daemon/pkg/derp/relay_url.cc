#include "derp/relay_url.h"

#include <algorithm>
#include <cctype>

#include "base/netaddr.h"
#include "base/strings.h"
#include "base/text_forms.h"

namespace holvane::derp {

Result<RelayURL> ParseRelayURL(std::string_view url) {
  auto bad = [&](std::string_view why) { return Failf("parse derp relay URL {}: {}", Quote(url), why); };
  RelayURL u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return bad("missing scheme");
  std::string scheme = ToLower(url.substr(0, sep));
  if (scheme == "https") {
    u.tls = true;
    u.port = 443;
  } else if (scheme == "http") {
    u.tls = false;
    u.port = 80;
  } else {
    return bad("unsupported scheme " + Quote(scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? "" : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not allowed");
  if (authority.empty()) return bad("missing host");
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad("invalid character in host");
  }

  std::string_view host = authority, port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ] in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid port");
      port = after.substr(1);
    }
    u.host = std::string(host);
    if (u.host.empty() || !IsIpLiteral(u.host)) return bad("invalid IPv6 address");
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      if (authority.find(':') != colon) return bad("IPv6 address must be in brackets");
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return bad("missing host");
    u.host = std::string(host);
  }
  if (authority.back() == ':') return bad("invalid port");
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad("invalid port");
    }
    int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return bad("invalid port");
    u.port = static_cast<uint16_t>(p);
  }
  u.authority = std::string(authority);
  u.hostIsIP = IsIpLiteral(u.host);
  // Query and fragment play no part in the upgrade.
  u.path = std::string(path.substr(0, path.find_first_of("?#")));
  if (u.path.empty()) u.path = "/derp";
  return u;
}

}  // namespace holvane::derp
