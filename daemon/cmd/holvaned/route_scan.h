// The start-up route scan: routes already on the machine that fall inside
// the VPN address pool may shadow peers' tunnel addresses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace holvane::daemon {

// The two /16 halves of the VPN pool 198.18.0.0/15, as they begin a route's text.
inline const std::vector<std::string> kVPNPoolNeedles = {"198.18.", "198.19."};

// The system's IPv4 route table as text, by running the route listing
// program directly; empty when it cannot run or fails.
std::string listIPv4Routes();

// The trimmed lines of `text` that hold any needle, once each, in order;
// empty lines and lines beginning "Destination" or "Routing" are skipped.
std::vector<std::string> scanForOverlap(std::string_view text, const std::vector<std::string>& needles);

// The scan over the live route table.
std::vector<std::string> detectVPNSubnetConflicts();

}  // namespace holvane::daemon
