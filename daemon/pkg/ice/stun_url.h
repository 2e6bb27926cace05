// STUN server entries ("stun:host", "stun:host:port", "stun:[2001:db8::1]:3478")
// and the one server the ICE library is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"

namespace holvane::ice {

struct StunURL {
  std::string Host;  // a host name or an IP literal, without brackets
  uint16_t Port = 0;
};

// Parses one entry. Fails with the cause alone ("missing host"); the caller
// names the entry.
Result<StunURL> parseStunURL(std::string_view text);

// Every entry in order; the first that does not parse fails the whole list
// with "parse STUN URL <quoted entry>: <cause>".
Result<std::vector<StunURL>> parseStunURLs(const std::vector<std::string>& entries);

// The address of the first entry that is an IP literal or resolves within
// what is left of `budget` (all entries share it); nothing when none does.
std::optional<AddrPort> resolveFirstStunServer(const std::vector<StunURL>& servers, Duration budget);

}  // namespace holvane::ice
