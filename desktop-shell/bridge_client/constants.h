// The bridge child client's fixed values.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace holvane::desktop {

// The only method names bridge_call forwards: the bridge's own 42, compared
// byte for byte, searched in this order.
inline constexpr std::array<std::string_view, 42> kAllowedBridgeMethods = {
    "auth.begin",      "auth.magic",        "auth.exchange",          "auth.status",
    "auth.logout",     "profile.update",    "profiles.lookup",        "lobbies.list",
    "lobbies.create",  "lobbies.join",      "lobbies.invite",         "lobbies.members",
    "presence.update", "presence.leave",    "rooms.create",           "rooms.update",
    "rooms.delete",    "messages.list",     "messages.send",          "messages.delete",
    "files.list",      "files.download",    "files.upload",           "daemon.snapshot",
    "daemon.profile",  "diagnostics.ping",  "diagnostics.force_derp", "devices.list",
    "devices.revoke",  "network.connect",   "network.disconnect",     "network.enter",
    "network.leave",   "voice.join",        "voice.join_network",     "voice.leave",
    "voice.mute",      "voice.deafen",      "voice.input_mode",       "voice.ptt",
    "voice.devices",   "voice.set_devices",
};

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
