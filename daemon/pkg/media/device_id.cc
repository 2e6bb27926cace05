#include "media/device_id.h"

#include <algorithm>

#include "base/encoding.h"

namespace holvane::media {

std::string DeviceIDText(std::span<const uint8_t> id) {
  size_t n = id.size();
  while (n > 1 && id[n - 1] == 0) n--;
  if (id.empty()) return "00";
  return HexEncode(id.first(n));
}

DeviceIDBytes DeviceIDFor(std::string_view hostApi, std::string_view deviceName) {
  DeviceIDBytes id{};
  size_t at = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) {
      if (at == id.size()) return;
      id[at++] = static_cast<uint8_t>(c);
    }
  };
  put(hostApi);
  if (at < id.size()) id[at++] = 0;
  put(deviceName);
  return id;
}

std::string DeviceNameText(std::string_view name) {
  name = name.substr(0, std::min(name.find('\0'), name.size()));
  if (name.size() <= 256) return std::string(name);
  size_t n = 256;
  // Back up over continuation bytes to the lead byte of the cut sequence,
  // then leave that sequence out.
  while (n > 0 && (static_cast<uint8_t>(name[n]) & 0xC0) == 0x80) n--;
  return std::string(name.substr(0, n));
}

}  // namespace holvane::media
