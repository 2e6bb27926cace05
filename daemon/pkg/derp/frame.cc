#include "derp/frame.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace holvane::derp {

namespace {

// libsodium must be initialised once before use; it is idempotent and
// thread-safe, and fails only when the system has no random source.
void ensureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium cannot be initialised");
}

}  // namespace

void AppendFrame(ByteBuffer& out, FrameType type, std::initializer_list<std::span<const uint8_t>> parts) {
  size_t len = 0;
  for (auto p : parts) len += p.size();
  size_t at = out.size();
  out.resize(at + kFrameHeaderSize + len);
  out[at] = static_cast<uint8_t>(type);
  StoreBe32(&out[at + 1], static_cast<uint32_t>(len));
  at += kFrameHeaderSize;
  for (auto p : parts) {
    if (!p.empty()) std::memcpy(&out[at], p.data(), p.size());
    at += p.size();
  }
}

Result<std::optional<FrameView>> ParseFrame(std::span<const uint8_t> buf, size_t maxPayload) {
  if (buf.size() < kFrameHeaderSize) return std::optional<FrameView>();
  uint32_t len = LoadBe32(&buf[1]);
  if (len > maxPayload) return Failf("frame of {} bytes is over the limit of {}", len, maxPayload);
  if (buf.size() - kFrameHeaderSize < len) return std::optional<FrameView>();
  return FrameView{static_cast<FrameType>(buf[0]), buf.subspan(kFrameHeaderSize, len)};
}

ByteBuffer ServerKeyPayload(const NodePublic& serverKey) {
  ByteBuffer p(std::begin(kMagic), std::end(kMagic));
  p.insert(p.end(), serverKey.begin(), serverKey.end());
  return p;
}

Result<NodePublic> ParseServerKey(std::span<const uint8_t> payload) {
  if (payload.size() < kServerKeyMinSize) return Fail(Error("server key frame too short"));
  if (!std::equal(std::begin(kMagic), std::end(kMagic), payload.begin())) {
    return Fail(Error("server key frame has the wrong magic"));
  }
  return KeyAt(payload.subspan(sizeof kMagic));
}

Result<ByteBuffer> SealBoxWithNonce(std::span<const uint8_t> msg, std::span<const uint8_t, kNonceSize> nonce,
                                    const NodePublic& to, const NodePrivate& from) {
  ensureSodium();
  ByteBuffer out(kNonceSize + crypto_box_MACBYTES + msg.size());
  std::memcpy(out.data(), nonce.data(), kNonceSize);
  if (crypto_box_easy(out.data() + kNonceSize, msg.data(), msg.size(), nonce.data(), to.data(), from.data()) != 0) {
    return Fail(Error("box cannot be sealed"));
  }
  return out;
}

Result<ByteBuffer> SealBox(std::span<const uint8_t> msg, const NodePublic& to, const NodePrivate& from) {
  ensureSodium();
  uint8_t nonce[kNonceSize];
  randombytes_buf(nonce, sizeof nonce);
  return SealBoxWithNonce(msg, nonce, to, from);
}

Result<ByteBuffer> OpenBox(std::span<const uint8_t> sealed, const NodePublic& from, const NodePrivate& to) {
  ensureSodium();
  if (sealed.size() < kNonceSize + crypto_box_MACBYTES) return Fail(Error("box too short"));
  ByteBuffer msg(sealed.size() - kNonceSize - crypto_box_MACBYTES);
  if (crypto_box_open_easy(msg.data(), sealed.data() + kNonceSize, sealed.size() - kNonceSize, sealed.data(),
                           from.data(), to.data()) != 0) {
    return Fail(Error("box does not open"));
  }
  return msg;
}

NodePublic KeyAt(std::span<const uint8_t> p) {
  NodePublic k;
  std::copy_n(p.begin(), kKeySize, k.begin());
  return k;
}

}  // namespace holvane::derp
