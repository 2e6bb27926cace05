// Address, prefix and endpoint texts: parsing never fails on its own
// output, and what is parsed prints back to a text that parses the same
// (and an address and port comes back the same from its socket address).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/netaddr.h"
#include "wireguard/udp_bind.h"

using namespace holvane;
using namespace holvane::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = IpAddr::Parse(text)) {
    auto again = IpAddr::Parse(a->String());
    if (!again || *again != *a) __builtin_trap();
  }
  if (auto p = IpPrefix::Parse(text)) {
    auto again = IpPrefix::Parse(p->String());
    if (!again || *again != *p) __builtin_trap();
    if (!p->Masked().Contains(p->Addr())) __builtin_trap();
  }
  if (auto ap = AddrPort::Parse(text)) {
    auto again = AddrPort::Parse(ap->String());
    if (!again || *again != *ap) __builtin_trap();
    sockaddr_storage sa;
    ap->ToSockaddr(sa);
    if (AddrPort::FromSockaddr(sa) != *ap) __builtin_trap();
  }
  if (auto e = UdpEndpoint::Parse(text)) {
    auto again = UdpEndpoint::Parse((*e)->DstToString());
    if (!again || (*again)->DstToBytes() != (*e)->DstToBytes()) __builtin_trap();
  }
  return 0;
}
