// What registration tells the control plane about this device's system.
#pragma once

namespace holvane::daemon {

// The operating system word of peer registration ("windows" on Windows,
// "macos" on macOS). Nothing in holvane reads it back: it labels the
// device in the control plane's lists.
#if defined(_WIN32)
inline constexpr const char* kPlatform = "windows";
#elif defined(__APPLE__)
inline constexpr const char* kPlatform = "macos";
#else
inline constexpr const char* kPlatform = "linux";
#endif

}  // namespace holvane::daemon
