// The bridge child client's fixed values.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "bridgeproto/methods.h"

namespace holvane::desktop {

// The only method names bridge_call forwards: the bridge's own list,
// compared byte for byte.
inline constexpr const auto& kAllowedBridgeMethods = bridgeproto::kBridgeMethods;

// Longest wait for the answer to one request line: long enough for the
// slowest server call the bridge makes, short enough that a stuck bridge
// shows as a failure.
inline constexpr std::chrono::seconds kBridgeReplyTimeout{30};

// A call writes its request at most this often: once, and once more on a
// new child when the write failed (the child had just died).
inline constexpr int kBridgeMaxAttempts = 2;

// Standard output that still does not parse is dropped beyond this size, so
// a bridge writing nonsense cannot fill the shell's memory.
inline constexpr size_t kMaxPendingStdoutBytes = 4 * 1024 * 1024;

// The bridge stops reading at a longer request line (line feed included),
// and every waiting call would fail with it; such a call is refused instead.
inline constexpr size_t kMaxRequestLineBytes = 1024 * 1024;

// The program started as the bridge child, beside the shell's executable.
inline constexpr std::string_view kBridgeProgramName = "holvane-desktop-bridge";

}  // namespace holvane::desktop
