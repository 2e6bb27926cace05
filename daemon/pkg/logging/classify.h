// How the writer rates and names a log message by its words.
#pragma once

#include <string_view>

#include "logging/level.h"

namespace holvane::logging {

// Error for "fatal", " error" (with its space), "failed" or "unreachable";
// else Warn for "warn", "timeout" or "degraded"; else Info. Case-blind.
// Never Debug.
Level Classify(std::string_view msg);

// The event name of a message: "network.path.direct",
// "network.path.derp_fallback", "network.path.flap",
// "network.path.next_hop", "auth.device_exchanged", "auth.device_refreshed",
// "network.peer_registered", by the first trigger phrase found in that
// order, else "runtime.log". Case-blind.
std::string_view EventFor(std::string_view msg);

}  // namespace holvane::logging
