/*
 * Works in two directions that share only the checksum helpers and header readers. Outbound,
 * SuperPacket::Parse checks the virtio header against the packet once and keeps the lengths;
 * WriteSegment then builds any segment from those, copying the headers and patching the fields
 * that differ. Inbound, Coalesce takes one batch, lets tryJoin append each fitting TCP segment to
 * an open flow's buffer, and calls finish at the end to rewrite the joined headers. Checksum sums
 * stay unfolded until the last step, so partial sums can simply be added.
 */
#include "tun/offload.h"

#include <algorithm>
#include <cstring>

namespace holvane::tun {

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpCwr = 0x80;
// Both checksum positions count from the start of the transport header.
constexpr size_t kTcpChecksumAt = 16;
constexpr size_t kUdpChecksumAt = 6;

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void store16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void store32(uint8_t* p, uint32_t v) {
  store16(p, v >> 16);
  store16(p + 2, v);
}
// The virtio header's fields are in host order, unlike the packet's. Copying avoids an unaligned
// read.
uint16_t loadHost16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void storeHost16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

uint16_t complemented(uint64_t sum) { return static_cast<uint16_t>(~ChecksumFold(sum)); }

void fixIpv4Checksum(uint8_t* ip, size_t l3Len) {
  // The sum covers the checksum field itself, so it has to be zero first. Other header changes
  // must be made before this call.
  store16(ip + 10, 0);
  store16(ip + 10, complemented(ChecksumAdd({ip, l3Len})));
}

struct IpInfo {
  bool v6;
  size_t l3Len;
  uint8_t protocol;
};

// The IP header of a packet whose transport header follows it: IPv4 (not a
// fragment) or IPv6 without extension headers.
std::optional<IpInfo> parseIp(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  if (p[0] >> 4 == 4) {
    if (p.size() < 20) return std::nullopt;
    // The length is counted in 32-bit words: 5 means 20 bytes, 15 means 60 with options.
    const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > p.size()) return std::nullopt;
    // The mask takes the more-fragments bit and the offset but not don't-fragment, so 0x4000
    // passes and 0x2000 does not.
    if ((load16(p.data() + 6) & 0x3fff) != 0) return std::nullopt;  // a fragment
    return IpInfo{false, ihl, p[9]};
  }
  if (p[0] >> 4 == 6) {
    if (p.size() < 40) return std::nullopt;
    // An extension header's number would come back as the protocol; callers reject it because it
    // is neither TCP nor UDP.
    return IpInfo{true, 40, p[6]};
  }
  return std::nullopt;
}

// A TCP segment that could be joined to others: its IP header without
// options, its lengths matching the packet.
struct TcpSegment {
  bool v6;
  size_t l3Len, l4Len, payload;
  uint32_t seq;
  uint8_t flags;
};

std::optional<TcpSegment> tcpSegment(std::span<const uint8_t> p) {
  auto ip = parseIp(p);
  if (!ip || ip->protocol != kProtoTcp) return std::nullopt;
  // The payload length is taken from the packet's size, so trailing padding or a cut-off packet
  // must not get through.
  if (!ip->v6 && (ip->l3Len != 20 || load16(p.data() + 2) != p.size())) return std::nullopt;
  if (ip->v6 && 40 + static_cast<size_t>(load16(p.data() + 4)) != p.size()) return std::nullopt;
  const size_t l3 = ip->l3Len;
  if (p.size() < l3 + 20) return std::nullopt;
  // The data offset, again in 32-bit words, has to cover the fixed 20 bytes and stay inside the
  // packet.
  const size_t l4 = static_cast<size_t>(p[l3 + 12] >> 4) * 4;
  if (l4 < 20 || l3 + l4 > p.size()) return std::nullopt;
  return TcpSegment{ip->v6, l3, l4, p.size() - l3 - l4, load32(p.data() + l3 + 4), p[l3 + 13]};
}

bool tcpChecksumValid(std::span<const uint8_t> p, size_t l3Len) {
  const size_t l4Len = p.size() - l3Len;
  // With the stored checksum included, an intact segment sums to all ones, so nothing has to be
  // zeroed or copied.
  return ChecksumFold(PseudoHeaderSum(p, kProtoTcp, l4Len) + ChecksumAdd(p.subspan(l3Len))) == 0xffff;
}

}  // namespace

std::optional<VirtioNetHdr> VirtioNetHdr::Decode(std::span<const uint8_t> b) {
  // Bytes beyond the header are ignored, so the span may hold the packet as well.
  if (b.size() < kVirtioNetHdrSize) return std::nullopt;
  VirtioNetHdr h;
  h.flags = b[0];
  h.gsoType = b[1];
  h.hdrLen = loadHost16(b.data() + 2);
  h.gsoSize = loadHost16(b.data() + 4);
  h.csumStart = loadHost16(b.data() + 6);
  h.csumOffset = loadHost16(b.data() + 8);
  return h;
}

void VirtioNetHdr::Encode(std::span<uint8_t, kVirtioNetHdrSize> out) const {
  out[0] = flags;
  out[1] = gsoType;
  storeHost16(out.data() + 2, hdrLen);
  storeHost16(out.data() + 4, gsoSize);
  storeHost16(out.data() + 6, csumStart);
  storeHost16(out.data() + 8, csumOffset);
}

uint64_t ChecksumAdd(std::span<const uint8_t> b, uint64_t sum) {
  // Two 16-bit words at a time: 2^16 is 1 in one's-complement arithmetic,
  // so a sum of 32-bit words folds to the sum of their halves.
  const uint8_t* p = b.data();
  size_t n = b.size();
  for (; n >= 4; p += 4, n -= 4) sum += load32(p);
  // The remainder is 0 to 3 bytes: for 7 bytes, one 32-bit word, one 16-bit word and a last byte
  // as the high half. When sums are chained, only the last piece may have an odd length.
  if (n >= 2) {
    sum += load16(p);
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += static_cast<uint32_t>(p[0]) << 8;
  return sum;
}

// Folding repeats because adding the carry can carry again: 0x1ffff becomes 0x10000, then 1.
uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint64_t PseudoHeaderSum(std::span<const uint8_t> ip, uint8_t protocol, size_t l4Length) {
  // Reads the version and addresses unchecked, so `ip` must hold a complete IP header.
  const bool v6 = ip[0] >> 4 == 6;
  return ChecksumAdd(v6 ? ip.subspan(8, 32) : ip.subspan(12, 8)) + protocol + l4Length;
}

// ---------------------------------------------------------------- segmentation

Result<SuperPacket> SuperPacket::Parse(const VirtioNetHdr& hdr, std::span<const uint8_t> packet) {
  if (packet.empty()) return Failf("empty packet");
  SuperPacket sp;
  sp.packet_ = packet;
  // The ECN bit may accompany a segmentation type and is masked off before comparing.
  const uint8_t type = hdr.gsoType & ~kVirtioNetGsoEcn;
  if (type == kVirtioNetGsoNone) {
    if (hdr.flags & kVirtioNetFlagNeedsCsum) {
      // The offset counts from the start: 20 and 16 put the checksum at byte 36. Adding as size_t
      // keeps two large 16-bit values from wrapping past the check below.
      const size_t start = hdr.csumStart, at = start + hdr.csumOffset;
      if (at + 2 > packet.size())
        return Failf("checksum at byte {} is beyond the packet's {} bytes", at, packet.size());
      sp.csum_ = {start, at};
    }
    return sp;
  }
  if (type != kVirtioNetGsoTcpV4 && type != kVirtioNetGsoTcpV6 && type != kVirtioNetGsoUdpL4)
    return Failf("segmentation type {} is not offered", type);
  auto ip = parseIp(packet);
  if (!ip) return Failf("super-packet without an IPv4 or IPv6 header");
  const uint8_t want = type == kVirtioNetGsoUdpL4 ? kProtoUdp : kProtoTcp;
  if (ip->protocol != want || (type == kVirtioNetGsoTcpV4 && ip->v6) || (type == kVirtioNetGsoTcpV6 && !ip->v6))
    return Failf("super-packet of protocol {} does not match segmentation type {}", ip->protocol, type);
  // The size is a divisor below, so zero has to be refused here.
  if (hdr.gsoSize == 0) return Failf("super-packet with a segment size of 0");
  // A UDP header has a fixed 8 bytes; TCP's length is read from the packet.
  size_t l4 = 8;
  if (want == kProtoTcp) {
    if (packet.size() < ip->l3Len + 20) return Failf("super-packet too short for its TCP header");
    l4 = static_cast<size_t>(packet[ip->l3Len + 12] >> 4) * 4;
    if (l4 < 20) return Failf("TCP header of {} bytes", l4);
  }
  if (ip->l3Len + l4 > packet.size()) return Failf("super-packet too short for its headers");
  sp.kind_ = want == kProtoTcp ? Kind::kTcp : Kind::kUdp;
  sp.v6_ = ip->v6;
  sp.l3Len_ = ip->l3Len;
  sp.headers_ = ip->l3Len + l4;
  sp.payload_ = packet.size() - sp.headers_;
  sp.gsoSize_ = hdr.gsoSize;
  // Rounds up: 3000 bytes at 1400 a segment make (3000 + 1399) / 1400 = 3. Headers without payload
  // still make one packet.
  sp.count_ = std::max<size_t>(1, (sp.payload_ + sp.gsoSize_ - 1) / sp.gsoSize_);
  return sp;
}

size_t SuperPacket::SegmentSize(size_t i) const {
  if (kind_ == Kind::kWhole) return packet_.size();
  // The inner min keeps the subtraction from going below zero. With 3000 bytes at 1400, segment 2
  // carries 3000 - 2800 = 200.
  return headers_ + std::min(gsoSize_, payload_ - std::min(payload_, i * gsoSize_));
}

size_t SuperPacket::WriteSegment(size_t i, std::span<uint8_t> out) const {
  uint8_t* o = out.data();
  if (kind_ == Kind::kWhole) {
    std::memcpy(o, packet_.data(), packet_.size());
    if (csum_) {
      // The kernel left the pseudo-header's sum in the field.
      const auto [start, at] = *csum_;
      store16(o + at, complemented(ChecksumAdd(out.subspan(start, packet_.size() - start))));
    }
    return packet_.size();
  }
  const size_t off = i * gsoSize_;
  const size_t len = std::min(gsoSize_, payload_ - std::min(payload_, off));
  const size_t total = headers_ + len, l4Len = total - l3Len_;
  std::memcpy(o, packet_.data(), headers_);
  std::memcpy(o + headers_, packet_.data() + headers_ + off, len);
  if (v6_) {
    // IPv6 counts what follows its 40-byte header; IPv4's total length includes the header.
    store16(o + 4, static_cast<uint32_t>(l4Len));
  } else {
    store16(o + 2, static_cast<uint32_t>(total));
    // Each segment gets its own ID, counted up from the original and wrapping at 16 bits.
    store16(o + 4, load16(o + 4) + static_cast<uint32_t>(i));
    fixIpv4Checksum(o, l3Len_);
  }
  uint8_t* l4 = o + l3Len_;
  size_t csumAt = kUdpChecksumAt;
  uint8_t protocol = kProtoUdp;
  if (kind_ == Kind::kTcp) {
    // The sequence number moves on by the payload bytes before this segment, modulo 2^32.
    store32(l4 + 4, load32(l4 + 4) + static_cast<uint32_t>(off));
    // FIN and PSH belong to the last segment, CWR to the first.
    if (i + 1 < count_) l4[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (i > 0) l4[13] &= static_cast<uint8_t>(~kTcpCwr);
    csumAt = kTcpChecksumAt;
    protocol = kProtoTcp;
  } else {
    store16(l4 + 4, static_cast<uint32_t>(l4Len));
  }
  // Comes after the lengths, sequence number and flags are final, since the sum covers them all.
  store16(l4 + csumAt, 0);
  uint16_t c = complemented(PseudoHeaderSum({o, total}, protocol, l4Len) + ChecksumAdd({l4, l4Len}));
  if (kind_ == Kind::kUdp && c == 0) c = 0xffff;  // 0 would mean "no checksum"
  store16(l4 + csumAt, c);
  return total;
}

// ---------------------------------------------------------------- coalescing

namespace {

// Addresses, then both ports. An IPv4 key fills 12 of the 36 bytes and leaves the rest zero, so
// Coalesce compares the IP version as well.
std::array<uint8_t, 36> flowKey(std::span<const uint8_t> p, const TcpSegment& s) {
  std::array<uint8_t, 36> k{};
  const size_t addrs = s.v6 ? 32 : 8;
  std::memcpy(k.data(), p.data() + (s.v6 ? 8 : 12), addrs);
  std::memcpy(k.data() + addrs, p.data() + s.l3Len, 4);
  return k;
}

}  // namespace

std::span<const Coalescer::Out> Coalescer::Coalesce(std::span<const std::span<const uint8_t>> packets) {
  // Starting over invalidates the spans returned last time. The buffers' memory is kept and
  // reused.
  out_.clear();
  flows_.clear();
  buffersUsed_ = 0;
  for (const auto& p : packets) {
    auto seg = tcpSegment(p);
    if (!seg) {
      out_.push_back({{}, p});
      continue;
    }
    const auto key = flowKey(p, *seg);
    Flow* flow = nullptr;
    // Closed flows stay in the list until finish, so one key may occur several times, but at most
    // one of them is open.
    for (auto it = flows_.rbegin(); it != flows_.rend(); ++it) {
      if (it->open && it->v6 == seg->v6 && it->key == key) {
        flow = &*it;
        break;
      }
    }
    // Any other flag, or no payload, keeps a packet out of joining; if its flow is open, that flow
    // is closed below to preserve order.
    const bool data = (seg->flags == kTcpAck || seg->flags == (kTcpAck | kTcpPsh)) && seg->payload > 0;
    if (flow != nullptr) {
      if (data && tryJoin(*flow, p)) continue;
      // Nothing later in the flow joins what came before this packet.
      flow->open = false;
    }
    out_.push_back({{}, p});
    // A packet with PSH ends a run, so it is passed on without starting a flow.
    if (data && !(seg->flags & kTcpPsh)) {
      // Refers to its entry by index because out_ may reallocate as it grows.
      flows_.push_back(Flow{seg->v6, key, out_.size() - 1, -1, seg->l3Len, seg->l3Len + seg->l4Len, p.size(),
                            seg->payload, seg->seq + static_cast<uint32_t>(seg->payload)});
    }
  }
  for (Flow& f : flows_) {
    // A flow of one segment never got a buffer and goes out as the caller's own bytes with an
    // empty header.
    if (f.segments > 1) finish(f);
  }
  return out_;
}

// Returns false with the packet unconsumed; Coalesce then closes the flow and sends the packet on
// its own. The super-packet is not changed until all checks have passed.
bool Coalescer::tryJoin(Flow& f, std::span<const uint8_t> p) {
  auto seg = tcpSegment(p);
  if (!seg || seg->l3Len != f.l3Len || seg->l3Len + seg->l4Len != f.headers) return false;
  if (seg->seq != f.nextSeq || seg->payload > f.gsoSize) return false;
  // The same limit is the buffers' size, so this also bounds both copies below.
  if (f.size + seg->payload > kMaxSuperPacketSize) return false;
  // Until a second segment joins, the first one is still in the caller's memory.
  const uint8_t* a = f.buffer >= 0 ? buffers_[static_cast<size_t>(f.buffer)].get() : out_[f.out].packet.data();
  const uint8_t* b = p.data();
  // The IP fields every segment of a super-packet shares.
  if (f.v6 ? std::memcmp(a, b, 4) != 0 || a[7] != b[7] : a[1] != b[1] || (a[6] & 0xe0) != (b[6] & 0xe0) || a[8] != b[8])
    return false;
  // Acknowledgement, header length, flags but PSH, window and options.
  const uint8_t* ta = a + f.l3Len;
  const uint8_t* tb = b + f.l3Len;
  // The checksum differs by nature and is skipped. So is the urgent pointer, which means nothing
  // here because Coalesce admits no URG flag.
  if (std::memcmp(ta + 8, tb + 8, 5) != 0 || (ta[13] & ~kTcpPsh) != (tb[13] & ~kTcpPsh) ||
      std::memcmp(ta + 14, tb + 14, 2) != 0 || std::memcmp(ta + 20, tb + 20, f.headers - f.l3Len - 20) != 0)
    return false;
  // The kernel trusts a super-packet's payload: a segment with a bad
  // checksum is left to it to drop.
  if (!tcpChecksumValid(p, f.l3Len)) return false;
  // Checked only once a second segment turns up, while `a` is still the untouched first packet.
  // Afterwards the stored checksum no longer matches the growing payload.
  if (!f.firstChecked) {
    if (!tcpChecksumValid({a, f.size}, f.l3Len)) return false;
    f.firstChecked = true;
  }
  if (f.buffer < 0) {
    // With all buffers taken, no further flow can start joining in this batch; flows that already
    // have one go on.
    if (buffersUsed_ == buffers_.size()) return false;
    auto& buf = buffers_[buffersUsed_];
    if (!buf) buf.reset(new uint8_t[kMaxSuperPacketSize]);
    std::memcpy(buf.get(), a, f.size);
    f.buffer = static_cast<int>(buffersUsed_++);
  }
  uint8_t* o = buffers_[static_cast<size_t>(f.buffer)].get();
  // Only the payload is appended; the headers stay those of the first segment.
  std::memcpy(o + f.size, b + f.headers, seg->payload);
  f.size += seg->payload;
  f.segments++;
  f.nextSeq += static_cast<uint32_t>(seg->payload);
  if (seg->flags & kTcpPsh) {
    o[f.l3Len + 13] |= kTcpPsh;
    f.open = false;
  }
  // Only the last segment may be short: after 1400 and 1400, one of 600 joins and closes the flow.
  if (seg->payload < f.gsoSize) f.open = false;
  out_[f.out].packet = std::span<const uint8_t>(o, f.size);
  return true;
}

void Coalescer::finish(Flow& f) {
  uint8_t* o = buffers_[static_cast<size_t>(f.buffer)].get();
  const size_t l4Len = f.size - f.l3Len;
  if (f.v6) {
    store16(o + 4, static_cast<uint32_t>(l4Len));
  } else {
    // The total length has to be in place before the header checksum is computed over it.
    store16(o + 2, static_cast<uint32_t>(f.size));
    fixIpv4Checksum(o, f.l3Len);
  }
  // The kernel completes the checksum from the pseudo-header's sum.
  store16(o + f.l3Len + kTcpChecksumAt, ChecksumFold(PseudoHeaderSum({o, f.size}, kProtoTcp, l4Len)));
  VirtioNetHdr& h = out_[f.out].hdr;
  h.flags = kVirtioNetFlagNeedsCsum;
  h.gsoType = f.v6 ? kVirtioNetGsoTcpV6 : kVirtioNetGsoTcpV4;
  h.hdrLen = static_cast<uint16_t>(f.headers);
  h.gsoSize = static_cast<uint16_t>(f.gsoSize);
  // The start counts from the packet's first byte and the offset from that start, the way
  // SuperPacket::Parse adds them up.
  h.csumStart = static_cast<uint16_t>(f.l3Len);
  h.csumOffset = static_cast<uint16_t>(kTcpChecksumAt);
}

}  // namespace holvane::tun
