// The system programs that tests run, by absolute path (never looked up
// through PATH). Tests skip themselves when one is missing.
#pragma once

namespace holvane::testsupport {

inline constexpr const char* kIpProgram = "/usr/sbin/ip";
inline constexpr const char* kNftProgram = "/usr/sbin/nft";
inline constexpr const char* kPingProgram = "/usr/bin/ping";
inline constexpr const char* kTurnserverProgram = "/usr/bin/turnserver";
inline constexpr const char* kWgProgram = "/usr/bin/wg";
inline constexpr const char* kWireguardGoProgram = "/usr/bin/wireguard-go";

}  // namespace holvane::testsupport
