/*
 * Turns text, raw bytes and socket addresses into IpAddr, IpPrefix and AddrPort values and back.
 * AddrPort::Parse and IpPrefix::Parse split off their number and leave the address to
 * IpAddr::Parse, whose results come from the V4 and V6 factories. The address class checks go
 * through Unmap first, so a mapped address gets the answer of its IPv4 form. Prefix work copies
 * the address bytes and clears host bits with MaskBits. Nothing here keeps state between calls,
 * but a zone name is looked up among the host's interfaces at parse time.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace holvane {

IpAddr IpAddr::V4(std::span<const uint8_t, 4> b) {
  IpAddr a;
  a.family_ = 4;
  // The other 12 bytes stay zero. The defaulted comparison covers the whole array, so equal IPv4
  // addresses depend on it.
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  return a;
}

IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const std::array<uint8_t, 4> bytes = {a, b, c, d};
  return V4(bytes);
}

IpAddr IpAddr::V6(std::span<const uint8_t, 16> b, uint32_t scope) {
  IpAddr a;
  a.family_ = 6;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  a.scope_ = scope;
  return a;
}

IpAddr IpAddr::FromBytes(std::span<const uint8_t> b) {
  // The size test must come first: first<4>() on a shorter span is undefined.
  if (b.size() == 4) return V4(b.first<4>());
  if (b.size() == 16) return V6(b.first<16>());
  return IpAddr();
}

Result<IpAddr> IpAddr::Parse(std::string_view text) {
  // inet_pton and if_nametoindex need a terminated string, which a string_view does not promise.
  std::string s(text);
  uint32_t scope = 0;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    std::string zone = s.substr(pct + 1);
    s.resize(pct);
    if (zone.empty()) return Failf("invalid IP address {}", std::string(text));
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
    // The zone counts as a number when its digits reach the end: "7" gives scope 7, while "7x"
    // stops early and is looked up as an interface name.
    if (ec == std::errc() && end == zone.data() + zone.size()) {
      scope = n;
    } else {
      scope = if_nametoindex(zone.c_str());
      // if_nametoindex returns 0 when no interface has the name.
      if (scope == 0) return Failf("invalid IP address {}: unknown zone", std::string(text));
    }
  }
  std::array<uint8_t, 16> buf{};
  if (scope == 0 && inet_pton(AF_INET, s.c_str(), buf.data()) == 1)
    return V4(std::span<const uint8_t, 4>(buf.data(), 4));
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return V6(buf, scope);
  return Failf("invalid IP address {}", std::string(text));
}

std::string IpAddr::String() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (Is4()) {
    inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
    return buf;
  }
  if (Is6()) {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
    std::string out = buf;
    if (scope_ != 0) {
      out.push_back('%');
      // The interface name is not kept, so "fe80::1%eth0" prints with the index found when it was
      // parsed.
      out.append(std::to_string(scope_));
    }
    return out;
  }
  return "";
}

bool IpAddr::IsIpv4Mapped() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return Is6() && std::equal(std::begin(kPrefix), std::end(kPrefix), bytes_.begin());
}

IpAddr IpAddr::Unmap() const {
  if (!IsIpv4Mapped()) return *this;
  return V4(std::span<const uint8_t, 4>(bytes_.data() + 12, 4));
}

bool IpAddr::IsLoopback() const {
  IpAddr a = Unmap();
  if (a.Is4()) return a.bytes_[0] == 127;
  return a.Is6() && std::all_of(a.bytes_.begin(), a.bytes_.begin() + 15, [](uint8_t b) { return b == 0; }) &&
         a.bytes_[15] == 1;
}

bool IpAddr::IsLinkLocalUnicast() const {
  IpAddr a = Unmap();
  if (a.Is4()) return a.bytes_[0] == 169 && a.bytes_[1] == 254;
  // A /10 covers the first byte and the top two bits of the second: fe80 to febf match, and fec0
  // does not, since c0 & c0 is c0.
  return a.Is6() && a.bytes_[0] == 0xfe && (a.bytes_[1] & 0xc0) == 0x80;
}

bool IpAddr::IsUnspecified() const {
  IpAddr a = Unmap();
  // The invalid address has no bytes, and all_of is true for an empty range, hence the Valid()
  // test.
  return a.Valid() && std::all_of(a.Bytes().begin(), a.Bytes().end(), [](uint8_t b) { return b == 0; });
}

bool IpAddr::IsMulticast() const {
  IpAddr a = Unmap();
  // The top four bits 1110 cover first bytes 224 to 239.
  if (a.Is4()) return (a.bytes_[0] & 0xf0) == 0xe0;
  return a.Is6() && a.bytes_[0] == 0xff;
}

bool IpAddr::IsHostOrLinkScope() const {
  return IsLoopback() || IsLinkLocalUnicast() || IsUnspecified() || IsMulticast();
}

bool IsIpLiteral(std::string_view text) {
  // The '%' test is needed because Parse accepts zones.
  return text.find('%') == std::string_view::npos && IpAddr::Parse(text).has_value();
}

void MaskBits(std::span<uint8_t> bytes, int bits) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The number of leading bits to keep in this byte. For 13 bits the bytes keep 8, 5 and 0,
    // giving masks ff, f8 and 00; the cast drops the high half of the shifted value.
    int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
}

Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return Failf("invalid IP prefix {}: no prefix length", std::string(text));
  auto addr = IpAddr::Parse(text.substr(0, slash));
  if (!addr) return Failf("invalid IP prefix {}", std::string(text));
  std::string_view lenText = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), bits);
  // from_chars reads "-1" as a valid int, so the sign needs its own test; comparing the end
  // refuses trailing text such as "8x".
  if (lenText.empty() || ec != std::errc() || end != lenText.data() + lenText.size() || bits < 0 ||
      bits > addr->BitLen() || addr->Scope() != 0) {
    return Failf("invalid IP prefix {}", std::string(text));
  }
  return IpPrefix(*addr, bits);
}

IpPrefix IpPrefix::Masked() const {
  if (!Valid()) return *this;
  std::array<uint8_t, 16> b{};
  auto src = addr_.Bytes();
  std::copy(src.begin(), src.end(), b.begin());
  MaskBits(std::span<uint8_t>(b.data(), src.size()), bits_);
  // FromBytes rebuilds the address in the same family from the byte count, without a scope.
  return IpPrefix(IpAddr::FromBytes(std::span<const uint8_t>(b.data(), src.size())), bits_);
}

bool IpPrefix::Contains(const IpAddr& a) const {
  // Comparing bit lengths keeps families apart: an IPv4-mapped IPv6 address is not matched against
  // an IPv4 prefix.
  if (!Valid() || a.BitLen() != addr_.BitLen()) return false;
  std::array<uint8_t, 16> x{}, y{};
  auto ab = a.Bytes(), pb = addr_.Bytes();
  std::copy(ab.begin(), ab.end(), x.begin());
  std::copy(pb.begin(), pb.end(), y.begin());
  MaskBits(std::span<uint8_t>(x.data(), ab.size()), bits_);
  MaskBits(std::span<uint8_t>(y.data(), pb.size()), bits_);
  return x == y;
}

std::string IpPrefix::String() const { return addr_.String() + "/" + std::to_string(bits_); }

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  std::string_view host, portText;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bound is tested before the character after the bracket is read. In "[fd00::1]:7" the
    // bracket is at 8, so the host is the 7 characters from 1 and the port starts at 10.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Failf("invalid endpoint {}", std::string(text));
    }
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Failf("invalid endpoint {}: missing port", std::string(text));
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    // A second colon means IPv6 without brackets, where the port could not be told from the last
    // group.
    if (host.find(':') != std::string_view::npos) return Failf("invalid endpoint {}", std::string(text));
  }
  // Wider than a port, so that 65536 is read and then refused by the range test instead of
  // wrapping to 0.
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return Failf("invalid endpoint {}: bad port", std::string(text));
  }
  auto ip = IpAddr::Parse(host);
  if (!ip) return Failf("invalid endpoint {}: {}", std::string(text), ip.error().Text());
  if (text.front() == '[' && !ip->Is6()) return Failf("invalid endpoint {}", std::string(text));
  return AddrPort{*ip, static_cast<uint16_t>(port)};
}

AddrPort AddrPort::FromSockaddr(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    // Address bytes are in network order in both forms and are copied as they stand; the port is
    // converted.
    return {IpAddr::V4(std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t*>(&in.sin_addr), 4)),
            ntohs(in.sin_port)};
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
  return {IpAddr::V6(std::span<const uint8_t, 16>(in6.sin6_addr.s6_addr, 16), in6.sin6_scope_id), ntohs(in6.sin6_port)};
}

std::string AddrPort::String() const {
  std::string out;
  if (Addr.Is6()) {
    out.push_back('[');
    out.append(Addr.String());
    out.push_back(']');
  } else {
    out.append(Addr.String());
  }
  out.push_back(':');
  out.append(std::to_string(Port));
  return out;
}

socklen_t AddrPort::ToSockaddr(sockaddr_storage& sa) const {
  // Clears padding and the fields not set below, such as the IPv6 flow label.
  std::memset(&sa, 0, sizeof sa);
  if (Addr.Is4()) {
    auto& in = reinterpret_cast<sockaddr_in&>(sa);
    in.sin_family = AF_INET;
    in.sin_port = htons(Port);
    std::memcpy(&in.sin_addr, Addr.Bytes().data(), 4);
    return sizeof in;
  }
  // The invalid address also comes here and gives ::, because Bytes().data() still points at its
  // 16 zero bytes.
  auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(Port);
  std::memcpy(in6.sin6_addr.s6_addr, Addr.Bytes().data(), 16);
  in6.sin6_scope_id = Addr.Scope();
  return sizeof in6;
}

}  // namespace holvane
