// Address, prefix and endpoint texts: parsing never fails on its own
// output, and what is parsed prints back to a text that parses the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wireguard/netaddr.h"
#include "wireguard/udp_bind.h"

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
  if (auto e = UdpEndpoint::Parse(text)) {
    auto again = UdpEndpoint::Parse((*e)->DstToString());
    if (!again || (*again)->DstToBytes() != (*e)->DstToBytes()) __builtin_trap();
  }
  return 0;
}
