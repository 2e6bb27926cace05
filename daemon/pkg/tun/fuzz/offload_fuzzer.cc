// What the kernel hands over on a device with a virtio-net header: the
// header and the packet behind it. Every packet it is cut into must be a
// whole IP packet whose lengths and checksums hold, and joining those
// packets again and cutting the result must give them back unchanged.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tun/offload.h"

using namespace holvane;
using namespace holvane::tun;

namespace {

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Lengths and checksums of a segment cut from a TCP or UDP super-packet.
bool wellFormed(const std::vector<uint8_t>& p) {
  const bool v6 = p[0] >> 4 == 6;
  const size_t l3 = v6 ? 40 : static_cast<size_t>(p[0] & 15) * 4;
  if (v6 ? 40u + load16(p.data() + 4) != p.size() : load16(p.data() + 2) != p.size()) return false;
  if (!v6 && ChecksumFold(ChecksumAdd({p.data(), l3})) != 0xffff) return false;
  const uint8_t proto = v6 ? p[6] : p[9];
  const size_t l4 = p.size() - l3;
  return ChecksumFold(PseudoHeaderSum(p, proto, l4) + ChecksumAdd({p.data() + l3, l4})) == 0xffff;
}

std::vector<std::vector<uint8_t>> cut(const SuperPacket& sp) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < sp.Count(); i++) {
    std::vector<uint8_t> b(sp.SegmentSize(i));
    if (sp.WriteSegment(i, b) != b.size()) __builtin_trap();
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto hdr = VirtioNetHdr::Decode({data, size});
  if (!hdr) return 0;
  const std::span<const uint8_t> packet(data + kVirtioNetHdrSize, size - kVirtioNetHdrSize);
  auto sp = SuperPacket::Parse(*hdr, packet);
  if (!sp) return 0;
  const auto segments = cut(*sp);
  if ((hdr->gsoType & ~kVirtioNetGsoEcn) != kVirtioNetGsoNone) {
    for (const auto& s : segments) {
      if (!wellFormed(s)) __builtin_trap();
    }
  }

  std::vector<std::span<const uint8_t>> spans(segments.begin(), segments.end());
  Coalescer co;
  std::vector<std::vector<uint8_t>> again;
  for (const auto& o : co.Coalesce(spans)) {
    auto joined = SuperPacket::Parse(o.hdr, o.packet);
    if (!joined) __builtin_trap();
    for (auto& s : cut(*joined)) again.push_back(std::move(s));
  }
  if (again != segments) __builtin_trap();
  return 0;
}
