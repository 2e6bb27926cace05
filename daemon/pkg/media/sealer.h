// ChaCha20-Poly1305 (RFC 8439) sealing of voice payloads under a pair key,
// with the receiver's 64-counter replay window.
//
// Nonce = BE32(sender's SSRC) || BE64(counter). Both directions of a pair
// share one key; their nonces differ by the SSRC. Neither record is safe
// for concurrent use: the engine uses them under its own mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "media/constants.h"

namespace holvane::media {

// "media: replayed or too-old counter"
extern const Error kErrReplay;
// The cipher's refusal of a datagram that does not authenticate.
extern const Error kErrAuthFailed;

// A counter start that no earlier sealer under the same key has used: the
// system's Unix time in nanoseconds. A pair key never changes, so a sealer
// that started at 0 on every rejoin or restart would encrypt new audio
// under nonces already used. A sealer sends about 50 counters a second, so
// it never reaches the next start. Read from the system clock, never from a
// test clock.
uint64_t CounterStartNow();

class Sealer {
 public:
  // `key` must be 32 bytes. The first Seal uses `firstCounter`.
  static Result<Sealer> New(std::span<const uint8_t> key, uint32_t ssrc, uint64_t firstCounter);

  // Encrypts `payload` with `aad` authenticated; the result is ciphertext
  // followed by the 16-byte tag, and the counter it used. The counter
  // advances whether or not the datagram is sent.
  std::pair<std::vector<uint8_t>, uint64_t> Seal(std::span<const uint8_t> payload, std::span<const uint8_t> aad);

  uint64_t NextCounter() const { return counter_; }

 private:
  Sealer() = default;
  std::array<uint8_t, kKeySize> key_{};
  uint32_t ssrc_ = 0;
  uint64_t counter_ = 0;
};

// Which counters a receiver has accepted: the highest, and a bitmap of the
// 64 counters up to it (bit i = highest - i).
class ReplayWindow {
 public:
  // False for a counter already accepted or 64 or more below the highest.
  bool Ok(uint64_t counter) const;
  void Mark(uint64_t counter);

 private:
  uint64_t highest_ = 0;
  uint64_t bitmap_ = 0;
  bool seenAny_ = false;
};

class Opener {
 public:
  // `key` must be 32 bytes; `ssrc` is the peer's.
  static Result<Opener> New(std::span<const uint8_t> key, uint32_t ssrc);

  // Checks the counter against the window, then authenticates and decrypts.
  // Only a datagram that authenticates moves the window.
  Result<std::vector<uint8_t>> Open(std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad,
                                    uint64_t counter);

 private:
  Opener() = default;
  std::array<uint8_t, kKeySize> key_{};
  uint32_t ssrc_ = 0;
  ReplayWindow window_;
};

}  // namespace holvane::media
