// The bridge methods: the names that the desktop bridge serves and that the
// desktop shell lets the page call, one list for both ends.
#pragma once

#include <array>
#include <string_view>

namespace holvane::bridgeproto {

// Every bridge method, area.name in lower case, in the order of the
// desktop application's allow-list. Names are compared byte for byte.
inline constexpr std::array<std::string_view, 42> kBridgeMethods = {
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

// True when `name` is one of kBridgeMethods, exactly (case and blanks
// count).
bool IsBridgeMethod(std::string_view name);

}  // namespace holvane::bridgeproto
