// The text form of audio device ids, independent of any audio library.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace holvane::media {

// A device identifier as the audio layer keeps it: 256 bytes.
using DeviceIDBytes = std::array<uint8_t, 256>;

// Lower-case hex, two digits a byte, trailing zero bytes left out but at
// least one byte kept ("00" for an all-zero id).
std::string DeviceIDText(std::span<const uint8_t> id);

// The identifier of a sound-card device: the host API's name, a zero byte,
// the device's name, cut at 256 bytes. It stays the same across restarts
// and as other devices come and go, unlike the library's device index.
DeviceIDBytes DeviceIDFor(std::string_view hostApi, std::string_view deviceName);

// The name as listed: up to its first zero byte, at most 256 bytes, and a
// cut never splits a UTF-8 sequence (clients carry names in protocol
// strings, which must be valid UTF-8).
std::string DeviceNameText(std::string_view name);

}  // namespace holvane::media
