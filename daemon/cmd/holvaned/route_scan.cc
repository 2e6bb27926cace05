/*
 * Runs the system's route listing and keeps the lines that mention a given address prefix,
 * treating a listing that fails as empty text.
 */
#include "holvaned/route_scan.h"

#include "base/command.h"
#include "base/strings.h"

namespace holvane::daemon {

namespace {

// iproute2 installs the program here on every Debian layout.
constexpr const char* kIPProgram = "/sbin/ip";

}  // namespace

std::string listIPv4Routes() {
  auto r = RunCommand(kIPProgram, {"-4", "route", "show", "table", "all"});
  return r ? r->out : "";
}

std::vector<std::string> scanForOverlap(std::string_view text, const std::vector<std::string>& needles) {
  std::vector<std::string> found;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    // The last line needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // and the loop would never end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.starts_with("Destination") || line.starts_with("Routing")) continue;
    for (const auto& needle : needles) {
      if (line.find(needle) != std::string_view::npos) {
        found.emplace_back(line);
        break;
      }
    }
  }
  return found;
}

std::vector<std::string> detectVPNSubnetConflicts() { return scanForOverlap(listIPv4Routes(), kVPNPoolNeedles); }

}  // namespace holvane::daemon
