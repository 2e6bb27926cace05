// The parts of a relay URL that the client dials: "https://host/derp",
// "http://127.0.0.1:3340/derp", "https://[2001:db8::1]:8443/derp".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace holvane::derp {

struct RelayURL {
  bool tls = true;        // https (http: plain, for development relays)
  std::string host;       // without brackets: "relay.example", "127.0.0.1", "2001:db8::1"
  uint16_t port = 443;    // the URL's, or 443 / 80 by scheme
  std::string authority;  // host[:port] as written in the URL: the Host header
  std::string path;       // "/derp" when the URL has none
  bool hostIsIP = false;  // an IP literal: verified as an IP address, sent without SNI
};

// Only http and https, a host, an optional port 1-65535 and a path; no user
// information. Fails with `parse derp relay URL "x": <reason>`.
Result<RelayURL> ParseRelayURL(std::string_view url);

}  // namespace holvane::derp
