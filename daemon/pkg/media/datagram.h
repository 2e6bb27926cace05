// The voice datagram on the wire (all fields big-endian):
//
//   0   1 byte   0x80: RTP version 2, no padding, no extension, no CSRC
//   1   1 byte   0x6F: no marker, payload type 111
//   2   2 bytes  sequence number: the sender's frame number
//   4   4 bytes  timestamp: the sender's sample clock, +960 per frame
//   8   4 bytes  SSRC of the sender
//  12   8 bytes  counter: this sender's counter towards this receiver
//  20   n + 16   ChaCha20-Poly1305 ciphertext of the payload, then its tag
//
// Bytes 0-11 (the whole RTP header as received, CSRCs and extension
// included) are the additional authenticated data; the counter is bound to
// the ciphertext through the nonce. Receivers take the header apart as
// RFC 3550 lays it out and check none of its fields: they are
// authenticated, and only the sequence number is used (by the jitter buffer).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace holvane::media {

// "media: packet too short"
extern const Error kErrShortPacket;

struct RtpHeader {
  uint8_t Version = 0;
  bool Padding = false;
  bool Extension = false;
  bool Marker = false;
  uint8_t PayloadType = 0;
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  std::vector<uint32_t> CSRC;
  uint16_t ExtensionProfile = 0;
  std::vector<uint8_t> ExtensionPayload;
};

struct MarshaledHeader {
  RtpHeader Header;
  std::array<uint8_t, 12> Bytes{};
};

// The sender's header: version 2, payload type 111, nothing else set.
Result<MarshaledHeader> MarshalHeader(uint16_t seq, uint32_t timestamp, uint32_t ssrc);

// header || BE64(counter) || ciphertext.
std::vector<uint8_t> Assemble(std::span<const uint8_t> header, std::span<const uint8_t> ciphertext, uint64_t counter);

// A received datagram taken apart. Aad and Ciphertext view the datagram's
// own bytes and live only as long as it does.
struct ParsedPacket {
  RtpHeader Header;
  std::span<const uint8_t> Aad;
  uint64_t Counter = 0;
  std::span<const uint8_t> Ciphertext;
};

Result<ParsedPacket> ParsePacket(std::span<const uint8_t> datagram);

}  // namespace holvane::media
