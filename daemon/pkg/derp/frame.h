// The relay protocol's frames and boxes, shared by our client and the test
// relay: a frame is a type byte, a big-endian 32-bit payload length and the
// payload; the handshake's JSON travels in NaCl boxes (X25519, XSalsa20,
// Poly1305) between the node key and the relay's key, nonce first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "derp/constants.h"
#include "derp/nodekey.h"

namespace holvane::derp {

// Owned bytes: a frame being built, a sealed or opened box.
using ByteBuffer = std::vector<uint8_t>;

// Appends a whole frame: the header, then each part of the payload in turn.
void AppendFrame(ByteBuffer& out, FrameType type, std::initializer_list<std::span<const uint8_t>> parts);

struct FrameView {
  FrameType type;
  std::span<const uint8_t> payload;
  size_t size() const { return kFrameHeaderSize + payload.size(); }  // header included
};

// The frame at the start of `buf`; nothing while it is incomplete. A payload
// length over `maxPayload` fails with "frame of N bytes is over the limit of M".
Result<std::optional<FrameView>> ParseFrame(std::span<const uint8_t> buf, size_t maxPayload = kMaxFrameSize);

// The ServerKey payload: the magic, then the relay's key.
ByteBuffer ServerKeyPayload(const NodePublic& serverKey);
// The relay's key from a ServerKey payload: "server key frame too short" or
// "server key frame has the wrong magic".
Result<NodePublic> ParseServerKey(std::span<const uint8_t> payload);

// nonce ‖ box(msg) from `from` to `to`, with a fresh random nonce. Fails
// only for a key that is not a usable public key ("box cannot be sealed").
Result<ByteBuffer> SealBox(std::span<const uint8_t> msg, const NodePublic& to, const NodePrivate& from);
// The same with a given nonce, for fixed test vectors.
Result<ByteBuffer> SealBoxWithNonce(std::span<const uint8_t> msg, std::span<const uint8_t, kNonceSize> nonce,
                                    const NodePublic& to, const NodePrivate& from);
// The message of nonce ‖ box sealed by `from` to `to`; "box too short" or
// "box does not open".
Result<ByteBuffer> OpenBox(std::span<const uint8_t> sealed, const NodePublic& from, const NodePrivate& to);

// Big-endian 32-bit integers in frames.
inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The first 32 bytes of `p` as a key (p must hold them).
NodePublic KeyAt(std::span<const uint8_t> p);

}  // namespace holvane::derp
