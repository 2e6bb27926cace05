/*
 * Encrypts and decrypts single payloads with libsodium's ChaCha20-Poly1305 and refuses counters
 * already accepted. Both factories check and copy the key through cipherKey, and both directions
 * build the nonce with nonceFor, so a datagram opens only under the same key, SSRC and counter.
 * Seal returns the counter it used, which has to reach Open along with the ciphertext. Open asks
 * the window first, decrypts next and marks the counter last.
 */
#include "media/sealer.h"

#include <sodium.h>

#include <chrono>
#include <cstring>

namespace holvane::media {

const Error kErrReplay = Error::Named("media: replayed or too-old counter");
const Error kErrAuthFailed = Error::Named("chacha20poly1305: message authentication failed");

namespace {

static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == kNonceSize);
static_assert(crypto_aead_chacha20poly1305_IETF_KEYBYTES == kKeySize);
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == kTagSize);

// Big-endian by shifting, whatever the host's byte order: SSRC 0x01020304 with counter 5 gives 01
// 02 03 04, seven zero bytes, then 05.
std::array<uint8_t, kNonceSize> nonceFor(uint32_t ssrc, uint64_t counter) {
  std::array<uint8_t, kNonceSize> n{};
  for (int i = 0; i < 4; i++) n[i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 8; i++) n[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  return n;
}

Result<std::array<uint8_t, kKeySize>> cipherKey(std::span<const uint8_t> key) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return Fail(Error("chacha20poly1305: crypto library unavailable"));
  if (key.size() != kKeySize) return Failf("chacha20poly1305: bad key length {}", key.size());
  std::array<uint8_t, kKeySize> k{};
  std::memcpy(k.data(), key.data(), kKeySize);
  return k;
}

}  // namespace

uint64_t CounterStartNow() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ns.count() > 0 ? static_cast<uint64_t>(ns.count()) : 0;
}

Result<Sealer> Sealer::New(std::span<const uint8_t> key, uint32_t ssrc, uint64_t firstCounter) {
  auto k = cipherKey(key);
  if (!k) return Fail(k.error());
  Sealer s;
  s.key_ = *k;
  s.ssrc_ = ssrc;
  s.counter_ = firstCounter;
  return s;
}

std::pair<std::vector<uint8_t>, uint64_t> Sealer::Seal(std::span<const uint8_t> payload, std::span<const uint8_t> aad) {
  // The counter moves on before encrypting, so no later call on this sealer takes the same nonce.
  const uint64_t c = counter_++;
  const auto nonce = nonceFor(ssrc_, c);
  std::vector<uint8_t> out(payload.size() + kTagSize);
  unsigned long long outLen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &outLen, payload.data(), payload.size(), aad.data(), aad.size(),
                                            nullptr, nonce.data(), key_.data());
  out.resize(outLen);
  return {std::move(out), c};
}

bool ReplayWindow::Ok(uint64_t counter) const {
  if (!seenAny_ || counter > highest_) return true;
  const uint64_t diff = highest_ - counter;
  // Also keeps the shift below within 64 bits: with highest 100, counter 37 tests bit 63 and 36 is
  // refused here.
  if (diff >= kReplayWindowSize) return false;
  return (bitmap_ & (uint64_t{1} << diff)) == 0;
}

void ReplayWindow::Mark(uint64_t counter) {
  if (!seenAny_) {
    seenAny_ = true;
    highest_ = counter;
    bitmap_ = 1;
  } else if (counter > highest_) {
    const uint64_t shift = counter - highest_;
    // Shifting a 64-bit value by 64 or more is undefined, and no old bit would remain in the
    // window anyway. From 100 alone, marking 103 turns 1 into binary 1001: bit 0 is 103, bit 3 is
    // 100.
    bitmap_ = shift < kReplayWindowSize ? (bitmap_ << shift) | 1 : 1;
    highest_ = counter;
  } else if (highest_ - counter < kReplayWindowSize) {
    bitmap_ |= uint64_t{1} << (highest_ - counter);
  }
}

Result<Opener> Opener::New(std::span<const uint8_t> key, uint32_t ssrc) {
  auto k = cipherKey(key);
  if (!k) return Fail(k.error());
  Opener o;
  o.key_ = *k;
  o.ssrc_ = ssrc;
  return o;
}

Result<std::vector<uint8_t>> Opener::Open(std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad,
                                          uint64_t counter) {
  if (!window_.Ok(counter)) return Fail(kErrReplay);
  // Without this, the unsigned subtraction below would wrap to a huge size.
  if (ciphertext.size() < kTagSize) return Fail(kErrAuthFailed);
  const auto nonce = nonceFor(ssrc_, counter);
  std::vector<uint8_t> plain(ciphertext.size() - kTagSize);
  unsigned long long plainLen = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plainLen, nullptr, ciphertext.data(), ciphertext.size(),
                                                aad.data(), aad.size(), nonce.data(), key_.data()) != 0) {
    return Fail(kErrAuthFailed);
  }
  plain.resize(plainLen);
  // Marking before authentication would let a forged high counter push genuine ones out of the
  // window.
  window_.Mark(counter);
  return plain;
}

}  // namespace holvane::media
