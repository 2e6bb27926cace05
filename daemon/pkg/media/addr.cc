#include "media/addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace holvane::media {

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return FromBytes4(bytes);
}

IPAddr IPAddr::FromBytes4(const uint8_t* b) {
  IPAddr ip;
  std::memcpy(ip.bytes_.data(), b, 4);
  ip.len_ = 4;
  return ip;
}

IPAddr IPAddr::FromBytes16(const uint8_t* b) {
  IPAddr ip;
  std::memcpy(ip.bytes_.data(), b, 16);
  ip.len_ = 16;
  return ip;
}

IPAddr IPAddr::Parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return {};
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return FromBytes4(buf);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromBytes16(buf);
  return {};
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) return inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
  if (Is6()) return inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return "invalid IP";
}

}  // namespace holvane::media
