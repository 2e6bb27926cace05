// The updater's fixed values, each with why it has its value.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace holvane::desktop::updater {

// The manifest's key of the package this build installs.
#if defined(__x86_64__)
inline constexpr std::string_view kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-aarch64";
#else
#error "no update platform for this architecture"
#endif

// The two programs an update package holds, written beside the running
// executable; nothing else may be in it.
inline constexpr std::string_view kDesktopProgram = "holvane-desktop";
inline constexpr std::string_view kBridgeProgram = "holvane-desktop-bridge";

// A manifest is a few hundred bytes; anything near this is not one.
inline constexpr size_t kManifestMaxBytes = 1 << 20;
// The package is held in memory until its signature is checked. The
// sanitizer build of both programs packs to well under this; a release
// build to a small part of it.
inline constexpr size_t kPackageMaxBytes = size_t{256} << 20;
// A program unpacked from the package (the sanitizer build of the desktop
// program is the largest).
inline constexpr size_t kProgramMaxBytes = size_t{512} << 20;

// The page hears of the download's progress at most this often: a chunk
// arrives every few kilobytes, and each notice is a script run in the page.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

}  // namespace holvane::desktop::updater
