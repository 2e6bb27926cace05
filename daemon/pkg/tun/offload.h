// Segmentation offload between the kernel and the tunnel. A device opened
// with a virtio-net header in front of every packet lets the kernel hand
// over TCP (and UDP) super-packets of up to 64 KiB, which are cut here into
// packets of the tunnel's size, headers and checksums fixed; on the way in,
// consecutive segments of one TCP flow are joined into one super-packet,
// which the kernel takes as if the segments had arrived one by one.
//
// Pure packet work, no device: the Linux TUN device (linux_tun.cc) calls it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "tun/constants.h"

namespace holvane::tun {

// The virtio-net header (the kernel's struct virtio_net_hdr, in host byte
// order as the TUN device exchanges it).
struct VirtioNetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  static std::optional<VirtioNetHdr> Decode(std::span<const uint8_t> b);
  void Encode(std::span<uint8_t, kVirtioNetHdrSize> out) const;
};

// The one's-complement sum of `b` taken as 16-bit big-endian words (an odd
// last byte padded with zero), added to `sum`, not yet folded.
uint64_t ChecksumAdd(std::span<const uint8_t> b, uint64_t sum = 0);
// `sum` folded to 16 bits, not complemented.
uint16_t ChecksumFold(uint64_t sum);
// The sum of the TCP/UDP pseudo-header of the IPv4 or IPv6 packet `ip`
// (its addresses, `protocol` and the transport length `l4Length`).
uint64_t PseudoHeaderSum(std::span<const uint8_t> ip, uint8_t protocol, size_t l4Length);

// A packet read from the device with its header, checked: what the packets
// it is cut into are made of. Refers to the bytes it was parsed from.
class SuperPacket {
 public:
  // Fails for a header the packet does not match or a kind not offered to
  // the kernel (UDP fragmentation offload).
  static Result<SuperPacket> Parse(const VirtioNetHdr& hdr, std::span<const uint8_t> packet);

  // The number of packets it is cut into: 1 unless it is a super-packet.
  size_t Count() const { return count_; }
  size_t SegmentSize(size_t i) const;
  // Writes packet i (i < Count()) into `out`, which holds at least
  // SegmentSize(i) bytes: IP and transport lengths, the IPv4 ID, the TCP
  // sequence number and flags and every checksum fixed. Returns its size.
  size_t WriteSegment(size_t i, std::span<uint8_t> out) const;

 private:
  enum class Kind { kWhole, kTcp, kUdp };
  std::span<const uint8_t> packet_;
  Kind kind_ = Kind::kWhole;
  bool v6_ = false;
  // kWhole with a checksum left to us: where its sum starts and goes.
  std::optional<std::pair<size_t, size_t>> csum_;
  size_t headers_ = 0;  // IP and transport headers, copied into every segment
  size_t l3Len_ = 0;
  size_t payload_ = 0;
  size_t gsoSize_ = 0;
  size_t count_ = 1;
};

// Joins runs of one TCP flow's segments among the packets of one write
// into super-packets. The segments joined are ACK segments carrying data,
// in sequence, with the same IP fields, acknowledgement, window and
// options, all of the first one's size but the last, which may be shorter
// or carry PSH. Everything else passes as it is, in order within its flow.
class Coalescer {
 public:
  struct Out {
    VirtioNetHdr hdr;
    std::span<const uint8_t> packet;
  };
  // Whole IP packets in, what to write out; valid until the next call.
  std::span<const Out> Coalesce(std::span<const std::span<const uint8_t>> packets);

 private:
  struct Flow {
    bool v6;
    std::array<uint8_t, 36> key;  // both addresses and both ports
    size_t out;                   // its entry in out_
    int buffer = -1;              // where it is built, once a second segment joins
    size_t l3Len, headers, size;
    size_t gsoSize;  // the first segment's payload
    uint32_t nextSeq;
    size_t segments = 1;
    bool open = true;
    bool firstChecked = false;
  };
  bool tryJoin(Flow& f, std::span<const uint8_t> p);
  void finish(Flow& f);

  std::vector<Out> out_;
  std::vector<Flow> flows_;
  // Super-packets are built in buffers of their own, at most
  // kMaxCoalescedFlows per write; made when first needed.
  std::array<std::unique_ptr<uint8_t[]>, kMaxCoalescedFlows> buffers_;
  size_t buffersUsed_ = 0;
};

}  // namespace holvane::tun
