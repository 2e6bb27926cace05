// Segmentation and coalescing as tables of packets built here, checked by a
// checksum and length parser of the test's own (byte pairs, as the
// protocol documents define the sum), and round trips: what is joined and
// cut again is what went in.
#include "tun/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace holvane::tun {
namespace {

using Bytes = std::vector<uint8_t>;

// Bits of the flags byte, which is byte 13 of the TCP header; tests combine them with | and mask
// them the same way.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// Fields are big-endian, as on the wire. Nothing checks the range, so the caller must know that
// both bytes exist.
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t get32(const Bytes& b, size_t at) { return static_cast<uint32_t>(get16(b, at)) << 16 | get16(b, at + 2); }
// Only the low 16 bits of v are kept, which lets put32 hand over its lower half unmasked.
void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v);
}

// The plain sum over byte pairs; the test's own, apart from the code's.
uint32_t pairSum(const Bytes& b, size_t from, size_t to, uint32_t sum = 0) {
  // A last byte without a partner counts as the high half of a pair, padded with zero: a final
  // 0x12 adds 0x1200. The sum is left unfolded so that calls can be chained through `sum`; 32 bits
  // hold the at most 32768 pairs of an IP packet without overflow.
  for (size_t i = from; i < to; i += 2) sum += static_cast<uint32_t>(b[i] << 8 | (i + 1 < to ? b[i + 1] : 0));
  return sum;
}
// One pass may carry again, hence the loop: 0x1ffff becomes 0x10000, and then 1.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

bool isV6(const Bytes& p) { return p[0] >> 4 == 6; }
// Whatever is not version 6 is measured as IPv4, by the low four bits in units of four bytes: 0x45
// gives 20. The fixed 40 for IPv6 assumes that the transport header follows directly. The packet
// must not be empty.
size_t l3Of(const Bytes& p) { return isV6(p) ? 40 : static_cast<size_t>(p[0] & 15) * 4; }

// The IP lengths match the packet, the IPv4 header sums right, and the
// TCP or UDP checksum over the pseudo-header and segment verifies.
::testing::AssertionResult wellFormed(const Bytes& p) {
  const size_t l3 = l3Of(p);
  uint8_t proto;
  if (isV6(p)) {
    if (40u + get16(p, 4) != p.size()) return ::testing::AssertionFailure() << "IPv6 payload length";
    proto = p[6];
  } else {
    if (get16(p, 2) != p.size()) return ::testing::AssertionFailure() << "IPv4 total length";
    // The sum takes in the checksum field itself. That field holds the complement of the rest, so
    // a right header folds to 0xffff.
    if (fold(pairSum(p, 0, l3)) != 0xffff) return ::testing::AssertionFailure() << "IPv4 header checksum";
    proto = p[9];
  }
  const size_t l4 = p.size() - l3;
  // The addresses are bytes 8 to 39 in IPv6 and 12 to 19 in IPv4. With the protocol number and
  // transport length added below, this is the pseudo-header's sum; its zero padding would add
  // nothing.
  uint32_t sum = isV6(p) ? pairSum(p, 8, 40) : pairSum(p, 12, 20);
  sum += proto + static_cast<uint32_t>(l4);
  if (proto == 17 && get16(p, l3 + 4) != l4) return ::testing::AssertionFailure() << "UDP length";
  if (fold(pairSum(p, l3, p.size(), sum)) != 0xffff) return ::testing::AssertionFailure() << "transport checksum";
  return ::testing::AssertionSuccess();
}

// Fills in the checksums, as a sender would.
void seal(Bytes& p) {
  // The order matters: the lengths are covered by the sums, so they are written first, and each
  // checksum field is zeroed before its own sum is taken, or the old value would be counted in.
  // This also makes it fit to run on a packet that was sealed before.
  const size_t l3 = l3Of(p);
  if (!isV6(p)) {
    put16(p, 2, static_cast<uint32_t>(p.size()));
    put16(p, 10, 0);
    put16(p, 10, static_cast<uint16_t>(~fold(pairSum(p, 0, l3))));
  } else {
    put16(p, 4, static_cast<uint32_t>(p.size() - 40));
  }
  const uint8_t proto = isV6(p) ? p[6] : p[9];
  // The checksum sits 16 bytes into a TCP header and 6 bytes into a UDP one; a protocol other than
  // 6 is treated as UDP here.
  const size_t at = l3 + (proto == 6 ? 16 : 6);
  if (proto == 17) put16(p, l3 + 4, static_cast<uint32_t>(p.size() - l3));
  put16(p, at, 0);
  uint32_t sum = isV6(p) ? pairSum(p, 8, 40) : pairSum(p, 12, 20);
  sum += proto + static_cast<uint32_t>(p.size() - l3);
  put16(p, at, static_cast<uint16_t>(~fold(pairSum(p, l3, p.size(), sum))));
}

// Lengths and checksums stay zero until seal() fills them in. The flow number goes into the last
// byte of the destination address, and `id` is used for IPv4 only, since the fixed IPv6 header has
// no such field.
Bytes ipHeader(bool v6, uint8_t proto, uint16_t id, int flow) {
  if (v6) {
    Bytes h(40, 0);
    h[0] = 0x60;
    h[6] = proto;
    h[7] = 64;
    h[8] = 0xfd;
    h[23] = 1;
    h[24] = 0xfd;
    h[39] = static_cast<uint8_t>(2 + flow);
    return h;
  }
  // 0x45 is version 4 with a 20-byte header, and 0x40 in byte 6 is the don't-fragment bit.
  Bytes h = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, proto, 0, 0, 10, 7, 0, 1, 10, 7, 0, static_cast<uint8_t>(2 + flow)};
  put16(h, 4, id);
  return h;
}

// The value depends on the absolute sequence number, so bytes put in the wrong place show up: 1000
// gives 91 and 1001 gives 98. The pattern repeats every 256 bytes, so a shift by a multiple of 256
// would go unseen.
uint8_t payloadByte(uint32_t seq) { return static_cast<uint8_t>(seq * 7 + 3); }

// A TCP segment of flow `flow` (its own ports), the payload's bytes
// following from its sequence number.
struct Seg {
  // The tests fill these by position, as in Seg{0, 3000, 400, kAck | kPsh}, so reordering the
  // fields would change the cases without a word from the compiler where the types convert.
  int flow = 0;
  uint32_t seq = 0;  // relative to 1000
  size_t len = 1000;
  uint8_t flags = kAck;
  uint32_t tsval = 7;  // the timestamps option; 0: no options
  uint32_t ack = 1;
  bool badChecksum = false;
};

Bytes tcpPacket(bool v6, const Seg& s, uint16_t id) {
  Bytes p = ipHeader(v6, 6, id, s.flow);
  const size_t l3 = p.size();
  // The options take 12 bytes: two of padding and the ten of the timestamps option.
  const size_t l4 = s.tsval != 0 ? 32 : 20;
  p.resize(l3 + l4, 0);
  put16(p, l3, static_cast<uint32_t>(40000 + s.flow));
  put16(p, l3 + 2, 443);
  put32(p, l3 + 4, 1000 + s.seq);
  put32(p, l3 + 8, s.ack);
  // The header length is kept in 4-byte words in the upper half of the byte: 32 bytes give 0x80,
  // and 20 give 0x50.
  p[l3 + 12] = static_cast<uint8_t>(l4 / 4 << 4);
  p[l3 + 13] = s.flags;
  put16(p, l3 + 14, 512);
  if (s.tsval != 0) {
    // Two no-operation bytes come first, so that the two 4-byte timestamp values after kind 8 and
    // length 10 are aligned.
    p[l3 + 20] = 1;
    p[l3 + 21] = 1;
    p[l3 + 22] = 8;
    p[l3 + 23] = 10;
    put32(p, l3 + 24, s.tsval);
    put32(p, l3 + 28, 99);
  }
  for (size_t i = 0; i < s.len; i++) p.push_back(payloadByte(1000 + s.seq + static_cast<uint32_t>(i)));
  seal(p);
  // Done after seal(), which would otherwise put the checksum right again.
  if (s.badChecksum) p[l3 + 16] ^= 0x55;
  return p;
}

Bytes udpPacket(bool v6, size_t len) {
  // The IPv4 ID is 500, the same as Cut gives its TCP packets, so that one expectation of the IDs
  // serves both.
  Bytes p = ipHeader(v6, 17, 500, 0);
  const size_t l3 = p.size();
  p.resize(l3 + 8, 0);
  put16(p, l3, 5000);
  put16(p, l3 + 2, 6000);
  for (size_t i = 0; i < len; i++) p.push_back(payloadByte(static_cast<uint32_t>(i)));
  seal(p);
  return p;
}

// Cuts p as its header h says and returns the segments as packets of their own. A failed parse is
// reported and gives an empty list; the ASSERT macros cannot be used here, because they need a
// function returning void.
std::vector<Bytes> segment(const VirtioNetHdr& h, const Bytes& p) {
  auto sp = SuperPacket::Parse(h, p);
  EXPECT_TRUE(sp) << sp.error().Text();
  std::vector<Bytes> out;
  if (!sp) return out;
  for (size_t i = 0; i < sp->Count(); i++) {
    // The buffer is exactly as large as SegmentSize promises, and WriteSegment must report the
    // same number of bytes, so the two are held to agree.
    Bytes b(sp->SegmentSize(i));
    EXPECT_EQ(sp->WriteSegment(i, b), b.size());
    out.push_back(std::move(b));
  }
  return out;
}

// Describes p as a super-packet whose checksum is still to be completed. Offsets and protocol are
// read from p itself, while the type, segment size and transport header length are taken on trust,
// which lets the refusal cases pass a header that contradicts its packet.
VirtioNetHdr gso(uint8_t type, uint16_t size, const Bytes& p, size_t l4) {
  VirtioNetHdr h;
  h.flags = kVirtioNetFlagNeedsCsum;
  h.gsoType = type;
  h.gsoSize = size;
  h.csumStart = static_cast<uint16_t>(l3Of(p));
  h.csumOffset = p[isV6(p) ? 6 : 9] == 6 ? 16 : 6;
  h.hdrLen = static_cast<uint16_t>(l3Of(p) + l4);
  return h;
}

// ---------------------------------------------------------------- segmentation

struct CutCase {
  // `payload` is the super-packet's total and `payloads` how it should fall apart: 3500 bytes at a
  // gsoSize of 1000 give 1000, 1000, 1000 and 500.
  const char* name;
  bool v6;
  bool udp;
  size_t payload;
  uint16_t gsoSize;
  uint8_t flags;  // of the super-packet
  bool options;
  std::vector<size_t> payloads;  // of the segments
};

class Cut : public ::testing::TestWithParam<CutCase> {};

TEST_P(Cut, SegmentsAreWholePacketsInSequence) {
  const CutCase& c = GetParam();
  Bytes super =
      c.udp ? udpPacket(c.v6, c.payload) : tcpPacket(c.v6, Seg{0, 0, c.payload, c.flags, c.options ? 7u : 0u}, 500);
  const size_t l4 = c.udp ? 8 : c.options ? 32 : 20;
  const uint8_t type = c.udp ? kVirtioNetGsoUdpL4 : c.v6 ? kVirtioNetGsoTcpV6 : kVirtioNetGsoTcpV4;
  // As the kernel hands it over: the checksum field holds the
  // pseudo-header's sum only.
  const size_t l3 = l3Of(super);
  // The sum is stored folded but not complemented. Adding the segment's bytes to it and
  // complementing the result then gives the final checksum.
  put16(super, l3 + (c.udp ? 6 : 16),
        fold((c.v6 ? pairSum(super, 8, 40) : pairSum(super, 12, 20)) + (c.udp ? 17 : 6) +
             static_cast<uint32_t>(super.size() - l3)));
  auto segs = segment(gso(type, c.gsoSize, super, l4), super);
  ASSERT_EQ(segs.size(), c.payloads.size());
  const size_t headers = l3Of(super) + l4;
  // Payload bytes in the segments before this one. It finds the matching slice of the super-packet
  // and, as the flow starts at 1000, the expected sequence number: 1000 + off.
  size_t off = 0;
  for (size_t i = 0; i < segs.size(); i++) {
    SCOPED_TRACE("segment " + std::to_string(i));
    const Bytes& s = segs[i];
    EXPECT_TRUE(wellFormed(s));
    ASSERT_EQ(s.size(), headers + c.payloads[i]);
    EXPECT_TRUE(
        std::equal(s.begin() + static_cast<long>(headers), s.end(), super.begin() + static_cast<long>(headers + off)));
    if (!c.v6) {
      EXPECT_EQ(get16(s, 4), 500 + i) << "IPv4 ID";
    }
    if (!c.udp) {
      EXPECT_EQ(get32(s, l3 + 4), 1000 + off) << "sequence number";
      const bool last = i + 1 == segs.size();
      // PSH and FIN speak of the end of the data, so they belong on the last segment alone; CWR
      // stays on the first. With a single segment, that one is both.
      EXPECT_EQ(s[l3 + 13] & (kPsh | kFin), last ? c.flags & (kPsh | kFin) : 0);
      EXPECT_EQ(s[l3 + 13] & kCwr, i == 0 ? c.flags & kCwr : 0);
      EXPECT_TRUE(std::equal(s.begin() + static_cast<long>(l3 + 20), s.begin() + static_cast<long>(headers),
                             super.begin() + static_cast<long>(l3 + 20)))
          << "options";
    }
    off += c.payloads[i];
  }
}

// V4Largest comes close to the 65535-byte limit of an IPv4 packet: 53 * 1228 is 65084, and the 52
// header bytes make 65136. A 54th segment would pass the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, Cut,
    ::testing::Values(
        CutCase{"V4LastShortPshFin", false, false, 3500, 1000, kAck | kPsh | kFin, false, {1000, 1000, 1000, 500}},
        CutCase{"V6TimestampsExact", true, false, 3000, 1000, kAck | kPsh, true, {1000, 1000, 1000}},
        CutCase{"V4CwrOnTheFirstOnly", false, false, 2001, 1000, kAck | kCwr, true, {1000, 1000, 1}},
        CutCase{"V4OneSegment", false, false, 800, 1000, kAck | kPsh, false, {800}},
        CutCase{"V4Largest", false, false, 53 * 1228, 1228, kAck, true, std::vector<size_t>(53, 1228)},
        CutCase{"UdpV4", false, true, 2500, 1200, 0, false, {1200, 1200, 100}},
        CutCase{"UdpV6", true, true, 2400, 1200, 0, false, {1200, 1200}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SuperPacket, AWholePacketGetsTheChecksumLeftToIt) {
  for (bool v6 : {false, true}) {
    Bytes p = tcpPacket(v6, Seg{0, 0, 333, kAck | kPsh}, 9);
    const size_t l3 = l3Of(p);
    // The kernel leaves the pseudo-header's sum in the field.
    uint32_t pseudo = (v6 ? pairSum(p, 8, 40) : pairSum(p, 12, 20)) + 6 + static_cast<uint32_t>(p.size() - l3);
    put16(p, l3 + 16, fold(pseudo));
    VirtioNetHdr h;
    h.flags = kVirtioNetFlagNeedsCsum;
    h.csumStart = static_cast<uint16_t>(l3);
    h.csumOffset = 16;
    auto segs = segment(h, p);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_TRUE(wellFormed(segs[0]));
    // Without the flag, it passes untouched.
    Bytes q = tcpPacket(v6, Seg{}, 9);
    // An all-default header asks for nothing, so the one segment must equal the input byte for
    // byte, its finished checksum included.
    EXPECT_EQ(segment(VirtioNetHdr{}, q), std::vector<Bytes>{q});
  }
}

TEST(SuperPacket, RefusesWhatItsHeaderDoesNotDescribe) {
  const Bytes v4 = tcpPacket(false, Seg{0, 0, 3000}, 1);
  const Bytes v6 = tcpPacket(true, Seg{0, 0, 3000}, 1);
  Bytes fragment = v4;
  fragment[6] = 0x20;  // more fragments
  Bytes extension = v6;
  extension[6] = 0;  // a hop-by-hop header first
  Bytes shortOffset = v4;
  // The upper four bits are 4, and 4 words are 16 bytes.
  shortOffset[20 + 12] = 0x40;  // a TCP header of 16 bytes
  Bytes version = v4;
  version[0] = 0x55;
  struct Row {
    const char* name;
    VirtioNetHdr hdr;
    Bytes packet;
  };
  // The cut-off packet keeps the 20-byte IP header and only 10 bytes of TCP. For the checksum row,
  // the field would lie at 20 + 100 = 120, past the 110 bytes given.
  const Row rows[] = {
      {"v6 packet as TCPv4", gso(kVirtioNetGsoTcpV4, 1000, v6, 32), v6},
      {"v4 packet as TCPv6", gso(kVirtioNetGsoTcpV6, 1000, v4, 32), v4},
      {"TCP as UDP", gso(kVirtioNetGsoUdpL4, 1000, v4, 8), v4},
      {"UDP fragmentation", gso(kVirtioNetGsoUdp, 1000, v4, 8), v4},
      {"segment size 0", gso(kVirtioNetGsoTcpV4, 0, v4, 32), v4},
      {"fragment", gso(kVirtioNetGsoTcpV4, 1000, fragment, 32), fragment},
      {"extension header", gso(kVirtioNetGsoTcpV6, 1000, extension, 32), extension},
      {"TCP header under 20 bytes", gso(kVirtioNetGsoTcpV4, 1000, shortOffset, 32), shortOffset},
      {"IP version 5", gso(kVirtioNetGsoTcpV4, 1000, version, 32), version},
      {"headers cut off", gso(kVirtioNetGsoTcpV4, 1000, v4, 32), Bytes(v4.begin(), v4.begin() + 30)},
      {"checksum beyond the end", VirtioNetHdr{kVirtioNetFlagNeedsCsum, 0, 0, 0, 20, 100},
       Bytes(v4.begin(), v4.begin() + 110)},
      {"empty", VirtioNetHdr{}, Bytes{}},
  };
  for (const Row& r : rows) EXPECT_FALSE(SuperPacket::Parse(r.hdr, r.packet)) << r.name;
}

// ---------------------------------------------------------------- coalescing

struct JoinCase {
  const char* name;
  bool v6;
  std::vector<Seg> in;
  std::vector<size_t> out;  // segments in each packet written
};

class Join : public ::testing::TestWithParam<JoinCase> {};

// Coalesces the packets, checks each packet written as the kernel would complete it, then cuts it
// again with segment() and compares the result with the input.
TEST_P(Join, RunsOfOneFlowBecomeOneSuperPacket) {
  const JoinCase& c = GetParam();
  std::vector<Bytes> in;
  std::map<int, uint16_t> ids;
  // IDs count up from 100 within each flow. Segmentation numbers its packets upwards from the
  // super-packet's ID, so only consecutive IDs can come back unchanged from the round trip.
  for (const Seg& s : c.in) in.push_back(tcpPacket(c.v6, s, static_cast<uint16_t>(100 + ids[s.flow]++)));
  // The spans point into the vectors of `in`, and a packet passed through may be returned as that
  // same memory, so `in` must stay unchanged while `outs` is in use.
  std::vector<std::span<const uint8_t>> spans(in.begin(), in.end());
  Coalescer co;
  auto outs = co.Coalesce(spans);

  std::vector<size_t> counts;
  std::vector<Bytes> again;
  for (const auto& o : outs) {
    Bytes packet(o.packet.begin(), o.packet.end());
    if (o.hdr.gsoType != kVirtioNetGsoNone) {
      EXPECT_EQ(o.hdr.gsoType, c.v6 ? kVirtioNetGsoTcpV6 : kVirtioNetGsoTcpV4);
      EXPECT_EQ(o.hdr.csumStart, l3Of(packet));
      EXPECT_EQ(o.hdr.csumOffset, 16);
      // Completed as the kernel completes it, the super-packet is whole.
      Bytes done = packet;
      // The field already holds the pseudo-header's sum, so summing from csumStart to the end
      // takes it in, and the complement is the final checksum.
      put16(done, o.hdr.csumStart + o.hdr.csumOffset,
            static_cast<uint16_t>(~fold(pairSum(done, o.hdr.csumStart, done.size()))));
      EXPECT_TRUE(wellFormed(done));
    } else {
      // A packet that was not joined asks for no checksum work, so its own checksum, right or
      // wrong, goes out as it came.
      EXPECT_EQ(o.hdr.flags, 0);
    }
    auto segs = segment(o.hdr, packet);
    counts.push_back(segs.size());
    again.insert(again.end(), segs.begin(), segs.end());
  }
  EXPECT_EQ(counts, c.out);
  // Cut again, the super-packets give back the segments, in order within each flow.
  std::map<int, std::vector<Bytes>> byFlowIn, byFlowOut;
  // tcpPacket sets the source port to 40000 + flow. Grouping by it compares the order within a
  // flow without demanding one between flows.
  auto flowOf = [](const Bytes& p) { return get16(p, l3Of(p)) - 40000; };
  for (const Bytes& p : in) byFlowIn[flowOf(p)].push_back(p);
  for (const Bytes& p : again) byFlowOut[flowOf(p)].push_back(p);
  EXPECT_EQ(byFlowOut, byFlowIn);
}

std::vector<Seg> run(int flow, size_t n, size_t len, uint32_t from = 0) {
  std::vector<Seg> v;
  // Each segment starts where the one before ended: with len 1000 and from 3000 they begin at
  // 3000, 4000 and so on.
  for (size_t i = 0; i < n; i++) v.push_back(Seg{flow, from + static_cast<uint32_t>(i * len), len});
  return v;
}

std::vector<Seg> cat(std::initializer_list<std::vector<Seg>> parts) {
  std::vector<Seg> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

std::vector<Seg> interleaved() {
  std::vector<Seg> v;
  for (uint32_t i = 0; i < 3; i++) {
    v.push_back(Seg{0, i * 1000});
    v.push_back(Seg{1, i * 1000});
  }
  return v;
}

// The Join table expects eight pairs and then two single packets: eight flows are gathered at a
// time, and the ninth one's segments pass unjoined.
std::vector<Seg> manyFlows() {
  std::vector<Seg> v;
  for (int f = 0; f < 9; f++) {
    v.push_back(Seg{f, 0});
    v.push_back(Seg{f, 1000});
  }
  return v;
}

// Some numbers need working out. After the FIN segment the next run starts at 2011, because its 10
// bytes begin at 2000 and the FIN itself takes one sequence number. In the last case 54 segments
// make 54 * 1200 + 52 = 64852 bytes, and one more would exceed 65535. A PSH or shorter segment
// still joins, but as the last of its run.
INSTANTIATE_TEST_SUITE_P(
    Table, Join,
    ::testing::Values(
        JoinCase{"V4LastShortWithPsh", false,
                 cat({run(0, 3, 1000), {Seg{0, 3000, 400, kAck | kPsh}}}), {4}},
        JoinCase{"V6", true, run(0, 5, 1200), {5}},
        JoinCase{"NoOptions", false, [] {
                   auto v = run(0, 3, 1000);
                   for (auto& s : v) s.tsval = 0;
                   return v;
                 }(), {3}},
        JoinCase{"OptionsDiffer", false, [] {
                   auto v = run(0, 4, 1000);
                   // The last two carry the same new timestamp, so they join each other though not
                   // the first two.
                   v[2].tsval = v[3].tsval = 8;
                   return v;
                 }(), {2, 2}},
        JoinCase{"AckDiffers", false, [] {
                   auto v = run(0, 3, 1000);
                   v[2].ack = 5;
                   return v;
                 }(), {2, 1}},
        JoinCase{"SequenceGap", false, cat({run(0, 2, 1000), run(0, 2, 1000, 3000)}), {2, 2}},
        JoinCase{"PshEndsARun", false,
                 cat({run(0, 1, 1000), {Seg{0, 1000, 1000, kAck | kPsh}}, run(0, 2, 1000, 2000)}), {2, 2}},
        JoinCase{"ShortEndsARun", false, cat({run(0, 1, 1000), run(0, 1, 500, 1000), run(0, 2, 500, 1500)}),
                 {2, 2}},
        JoinCase{"LongerNeverJoins", false, cat({run(0, 1, 500), run(0, 2, 1000, 500)}), {1, 2}},
        JoinCase{"FinPassesAndEndsTheRun", false,
                 cat({run(0, 2, 1000), {Seg{0, 2000, 10, kAck | kFin}}, run(0, 2, 1000, 2011)}), {2, 1, 2}},
        JoinCase{"SynAndBareAcksPass", false,
                 {Seg{0, 0, 0, kSyn}, Seg{0, 1, 0, kAck}, Seg{0, 1, 0, kAck}}, {1, 1, 1}},
        JoinCase{"BadChecksumPasses", false, [] {
                   auto v = run(0, 4, 1000);
                   // The bad packet ends the run of the first two and starts none, which leaves
                   // the fourth with nothing to join.
                   v[2].badChecksum = true;
                   return v;
                 }(), {2, 1, 1}},
        JoinCase{"BadChecksumFirst", false, [] {
                   auto v = run(0, 3, 1000);
                   // A bad packet cannot begin a run either; the two after it join without it.
                   v[0].badChecksum = true;
                   return v;
                 }(), {1, 2}},
        JoinCase{"TwoFlowsInterleaved", false, interleaved(), {3, 3}},
        JoinCase{"MoreFlowsThanBuffers", false, manyFlows(), {2, 2, 2, 2, 2, 2, 2, 2, 1, 1}},
        JoinCase{"NoLargerThanAnIpPacket", false, run(0, 60, 1200), {54, 6}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Coalescer, OtherPacketsPassInOrder) {
  const Bytes udp = udpPacket(false, 100), udp6 = udpPacket(true, 100);
  // The first byte claims a 20-byte IPv4 header but only three bytes exist, so the length has to
  // be checked before any field is read.
  const Bytes junk = {0x45, 1, 2};
  std::vector<std::span<const uint8_t>> in = {udp, junk, udp6};
  Coalescer co;
  auto outs = co.Coalesce(in);
  ASSERT_EQ(outs.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    // Comparing addresses, not contents, shows that such packets are handed back in place and not
    // copied.
    EXPECT_EQ(outs[i].packet.data(), in[i].data());
    EXPECT_EQ(outs[i].hdr.gsoType, kVirtioNetGsoNone);
  }
}

TEST(VirtioNetHdr, EncodesWhatItDecodes) {
  // The third value, the header length, is 72: 40 bytes of IPv6 and 32 of TCP with timestamps.
  const VirtioNetHdr h{kVirtioNetFlagNeedsCsum, kVirtioNetGsoTcpV6, 72, 1208, 40, 16};
  std::array<uint8_t, kVirtioNetHdrSize> b{};
  h.Encode(b);
  auto back = VirtioNetHdr::Decode(b);
  ASSERT_TRUE(back);
  // This compares the raw bytes of the struct, so padding, if a new field ever brought any, would
  // be compared too.
  EXPECT_EQ(std::memcmp(&*back, &h, sizeof h), 0);
  // Nine bytes are too few for a header and must be refused.
  EXPECT_FALSE(VirtioNetHdr::Decode(std::span<const uint8_t>(b.data(), 9)));
}

}  // namespace
}  // namespace holvane::tun
