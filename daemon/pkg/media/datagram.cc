/*
 * Builds and takes apart voice datagrams without doing any cryptography itself. A sender calls
 * MarshalHeader, seals the payload with the header bytes as additional data, and passes both to
 * Assemble. ParsePacket goes the other way: decodeHeader finds where the header ends, and the
 * counter and ciphertext are located from that length. Lengths are checked before the bytes they
 * cover are read.
 */
#include "media/datagram.h"

#include "media/constants.h"

namespace holvane::media {

// Reported only when the header is complete but the 8 counter bytes are not; a cut header gets an
// rtp text instead.
const Error kErrShortPacket = Error::Named("media: packet too short");

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  // The shifted bytes are widened first, because a uint8_t promotes to int and 0x80 << 24 would
  // not fit in one.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void putBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// RFC 3550 section 5.1: the fixed header, the CSRC list and, with the X
// bit, a header extension (16-bit profile, 16-bit length in 32-bit words).
// Returns the header and its length in bytes.
Result<std::pair<RtpHeader, size_t>> decodeHeader(std::span<const uint8_t> b) {
  if (b.size() < kRtpHeaderLen) return Failf("rtp: header size {} is too small", b.size());
  RtpHeader h;
  h.Version = b[0] >> 6;
  h.Padding = (b[0] & 0x20) != 0;
  h.Extension = (b[0] & 0x10) != 0;
  const size_t csrcCount = b[0] & 0x0F;
  h.Marker = (b[1] & 0x80) != 0;
  h.PayloadType = b[1] & 0x7F;
  h.SequenceNumber = be16(&b[2]);
  h.Timestamp = be32(&b[4]);
  h.SSRC = be32(&b[8]);
  // n is the offset of the first byte not yet decoded. With 2 CSRCs and a one-word extension it
  // goes 12, 20, 24, 28, and 28 is returned as the header length.
  size_t n = kRtpHeaderLen;
  if (b.size() < n + 4 * csrcCount)
    return Failf("rtp: header of {} bytes is too small for {} CSRCs", b.size(), csrcCount);
  for (size_t i = 0; i < csrcCount; i++, n += 4) h.CSRC.push_back(be32(&b[n]));
  if (h.Extension) {
    if (b.size() < n + 4) return Failf("rtp: header of {} bytes is too small for an extension", b.size());
    h.ExtensionProfile = be16(&b[n]);
    // The length field leaves out the extension's own 4 header bytes, so 0 is valid and gives an
    // empty payload.
    const size_t extLen = size_t{be16(&b[n + 2])} * 4;
    n += 4;
    if (b.size() < n + extLen)
      return Failf("rtp: header of {} bytes is too small for an extension of {}", b.size(), extLen);
    h.ExtensionPayload.assign(b.begin() + n, b.begin() + n + extLen);
    n += extLen;
  }
  return std::pair{std::move(h), n};
}

}  // namespace

Result<MarshaledHeader> MarshalHeader(uint16_t seq, uint32_t timestamp, uint32_t ssrc) {
  MarshaledHeader m;
  m.Header.Version = kRtpVersion;
  m.Header.PayloadType = kVoicePayloadType;
  m.Header.SequenceNumber = seq;
  m.Header.Timestamp = timestamp;
  m.Header.SSRC = ssrc;
  m.Bytes[0] = kRtpVersion << 6;
  m.Bytes[1] = kVoicePayloadType;
  putBe16(&m.Bytes[2], seq);
  putBe32(&m.Bytes[4], timestamp);
  putBe32(&m.Bytes[8], ssrc);
  return m;
}

std::vector<uint8_t> Assemble(std::span<const uint8_t> header, std::span<const uint8_t> ciphertext, uint64_t counter) {
  std::vector<uint8_t> out;
  out.reserve(header.size() + kCounterFieldLen + ciphertext.size());
  out.insert(out.end(), header.begin(), header.end());
  for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(counter >> (56 - 8 * i)));
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

Result<ParsedPacket> ParsePacket(std::span<const uint8_t> datagram) {
  auto decoded = decodeHeader(datagram);
  if (!decoded) return Fail(decoded.error());
  auto& [header, h] = *decoded;
  if (datagram.size() < h + kCounterFieldLen) return Fail(kErrShortPacket);
  ParsedPacket p;
  p.Header = std::move(header);
  // A view of the header as received, not a rebuilt one, since the tag was computed over those
  // very bytes.
  p.Aad = datagram.subspan(0, h);
  p.Counter = be64(&datagram[h]);
  // May be empty: a datagram of 20 bytes parses, and it is left to opening to refuse it for having
  // no tag.
  p.Ciphertext = datagram.subspan(h + kCounterFieldLen);
  return p;
}

}  // namespace holvane::media
