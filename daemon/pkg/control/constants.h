// The control client's fixed values, with why each has its value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace holvane::control {

// Each HTTP call, connecting, waiting and reading the reply included, ends
// after this; a caller's longer deadline is cut to it.
inline constexpr std::chrono::seconds kRequestTimeout{10};

// A refusal's text carries at most this much of its body: enough for any
// error message, short enough for a log line.
inline constexpr size_t kMaxErrorBody = 1024;

// A successful reply is read up to this size; a longer one fails to
// decode. Peer configurations are the largest replies, a few hundred bytes
// per peer, so this leaves room for networks far larger than any group.
inline constexpr size_t kMaxReplyBody = 8 << 20;

// A signalling message larger than this closes the channel (status 1009):
// offers with their candidates stay well below it.
inline constexpr size_t kMaxSignalMessage = 32768;

// Back-off of the signalling channel: a failed dial waits 1 s, then twice
// as long after each further failure, up to 60 s; a connection that drops
// is dialled again after 1 s, and the schedule after that begins at 2 s.
inline constexpr std::chrono::seconds kInitialBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{60};
inline constexpr std::chrono::seconds kReconnectDelay{1};

// How long the close handshake may take before the connection is dropped
// without it: a server that does not answer a close must not hold up the
// end of a network switch.
inline constexpr std::chrono::seconds kCloseTimeout{5};

// Close statuses and the reasons sent with them.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr std::string_view kCloseNormalReason = "closing";
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kCloseMessageTooBig = 1009;
inline constexpr std::string_view kCloseInvalidPayloadReason = "invalid signal message";

// Paths, appended to the control URL as they are.
inline constexpr std::string_view kRegisterPath = "/api/peers/register";
inline constexpr std::string_view kConfigPath = "/api/peers/config";
inline constexpr std::string_view kConnectivityPath = "/api/peers/connectivity";
inline constexpr std::string_view kSTUNPath = "/api/stun/servers";
inline constexpr std::string_view kDeviceTokenPath = "/api/auth/device";
inline constexpr std::string_view kSignalPath = "/api/signal/";

// The STUN port a server entry without one uses.
inline constexpr int64_t kDefaultSTUNPort = 3478;

}  // namespace holvane::control
