/*
 * Derives a level and an event name from a log message's wording alone. Both functions lowercase
 * the message and search it for fixed phrases, so those phrases must be lowercase themselves.
 */
#include "logging/classify.h"

#include <string>

#include "base/strings.h"

namespace holvane::logging {

namespace {

bool containsAny(const std::string& s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string::npos) return true;
  }
  return false;
}

// Trigger phrases stand in the daemon's own messages, which keep their
// wording for this reason.
struct EventRule {
  std::string_view phrase;
  std::string_view event;
};
// The first matching row wins: a message with both "path flap" and "next-hop" gives
// network.path.flap.
constexpr EventRule kEvents[] = {
    {"peer upgraded to ice direct", "network.path.direct"},
    {"fallback state applied", "network.path.derp_fallback"},
    {"path flap", "network.path.flap"},
    {"next-hop", "network.path.next_hop"},
    {"device credential exchanged", "auth.device_exchanged"},
    {"device token refreshed", "auth.device_refreshed"},
    {"registered peer", "network.peer_registered"},
};

}  // namespace

Level Classify(std::string_view msg) {
  std::string s = ToLower(msg);
  // Tested before the warning words, so "dial failed after timeout" is an Error, not a Warn.
  if (containsAny(s, {"fatal", " error", "failed", "unreachable"})) return Level::Error;
  if (containsAny(s, {"warn", "timeout", "degraded"})) return Level::Warn;
  return Level::Info;
}

std::string_view EventFor(std::string_view msg) {
  std::string s = ToLower(msg);
  for (const auto& rule : kEvents) {
    if (s.find(rule.phrase) != std::string::npos) return rule.event;
  }
  // Messages without a known phrase still get an event name.
  return "runtime.log";
}

}  // namespace holvane::logging
