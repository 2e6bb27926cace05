// The system programs that tests run, by absolute path (never looked up
// through PATH). Tests skip themselves when one is missing.
#pragma once

namespace holvane::testsupport {

// Being inline, each constant is one object shared by all files that include this header, with no
// definition needed in a source file.
inline constexpr const char* kIpProgram = "/usr/sbin/ip";
inline constexpr const char* kNftProgram = "/usr/sbin/nft";
inline constexpr const char* kPingProgram = "/usr/bin/ping";
inline constexpr const char* kSysctlProgram = "/usr/sbin/sysctl";
inline constexpr const char* kTurnserverProgram = "/usr/bin/turnserver";
inline constexpr const char* kWgProgram = "/usr/bin/wg";
// Runs WireGuard in user space over a TUN device, so it does not need the kernel's WireGuard
// module.
inline constexpr const char* kWireguardGoProgram = "/usr/bin/wireguard-go";
// Takes -c and a script where a test needs shell features, such as a background job and its $!.
inline constexpr const char* kShellProgram = "/bin/sh";
inline constexpr const char* kCatProgram = "/bin/cat";
inline constexpr const char* kNiceProgram = "/usr/bin/nice";
// Stays running as the parent of the bus and of its command, so it counts as a process of its own.
inline constexpr const char* kDbusRunSessionProgram = "/usr/bin/dbus-run-session";
inline constexpr const char* kDbusSendProgram = "/usr/bin/dbus-send";
inline constexpr const char* kGnomeKeyringProgram = "/usr/bin/gnome-keyring-daemon";
inline constexpr const char* kSecretToolProgram = "/usr/bin/secret-tool";
inline constexpr const char* kEnvProgram = "/usr/bin/env";
inline constexpr const char* kXvfbProgram = "/usr/bin/Xvfb";
inline constexpr const char* kCurlProgram = "/usr/bin/curl";
// Sets the limits, then becomes the given command under the same pid.
inline constexpr const char* kPrlimitProgram = "/usr/bin/prlimit";

}  // namespace holvane::testsupport
