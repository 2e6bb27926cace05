// The handshake: Noise_IKpsk2 over X25519, ChaCha20-Poly1305 and BLAKE2s,
// its three messages (initiation, response, cookie reply) and the transport
// header. These functions work on one peer's handshake state and know
// nothing of devices, threads or time; the device calls them under the
// peer's handshake lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "wireguard/constants.h"
#include "wireguard/crypto.h"

namespace holvane::wireguard {

// Little-endian header integers.
inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t LoadLe64(const uint8_t* p) { return uint64_t{LoadLe32(p)} | uint64_t{LoadLe32(p + 4)} << 32; }
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  StoreLe32(p, static_cast<uint32_t>(v));
  StoreLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

struct MessageInitiation {
  uint32_t sender = 0;
  Key ephemeral{};
  std::array<uint8_t, 32 + 16> encryptedStatic{};
  std::array<uint8_t, 12 + 16> encryptedTimestamp{};
  Mac16 mac1{};
  Mac16 mac2{};

  std::array<uint8_t, kMessageInitiationSize> Marshal() const;
  // Nothing unless `b` is exactly a message of this type and size.
  static std::optional<MessageInitiation> Parse(ByteView b);
};

struct MessageResponse {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  Key ephemeral{};
  std::array<uint8_t, 16> encryptedNothing{};
  Mac16 mac1{};
  Mac16 mac2{};

  std::array<uint8_t, kMessageResponseSize> Marshal() const;
  static std::optional<MessageResponse> Parse(ByteView b);
};

struct MessageCookieReply {
  uint32_t receiver = 0;
  std::array<uint8_t, 24> nonce{};
  std::array<uint8_t, 16 + 16> encryptedCookie{};

  std::array<uint8_t, kMessageCookieReplySize> Marshal() const;
  static std::optional<MessageCookieReply> Parse(ByteView b);
};

// The device's static identity.
struct StaticIdentity {
  Key privateKey{};
  Key publicKey{};
  bool HasKey() const { return !IsZero(privateKey); }
};

// One peer's handshake in progress.
struct Handshake {
  enum class State { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };
  State state = State::kZeroed;
  Hash hash{};
  Hash chainKey{};
  Key presharedKey{};
  Key localEphemeral{};  // private
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  Key remoteStatic{};
  Key remoteEphemeral{};
  // DH(our static, their static), computed when either key is set; zero
  // when it cannot be computed (no private key, or a bad public key).
  Key precomputedStaticStatic{};
  // The newest initiation timestamp accepted from this peer (replay guard).
  Tai64n lastTimestamp{};

  // Forgets everything of the handshake in progress (keys, hashes, indices)
  // but keeps the peer's keys and replay guard.
  void Clear();
};

// Transport keys derived at the end of a handshake.
struct SessionKeys {
  Key send{};
  Key receive{};
  bool isInitiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
};

// Message 1. `ephemeral` and `timestamp` are passed in so that tests can
// reproduce a transcript; the device gives a fresh key and the current time.
// mac1 and mac2 are left zero: the cookie generator adds them.
Result<MessageInitiation> CreateInitiation(const StaticIdentity& id, Handshake& hs, uint32_t senderIndex,
                                           const Key& ephemeral, const Tai64n& timestamp);

// First half of consuming message 1: decrypts the initiator's static key, so
// the device can find the peer. Everything else stays uncommitted.
struct InitiationInProgress {
  Hash hash{};
  Hash chainKey{};
  Key remoteStatic{};
  Key remoteEphemeral{};
  uint32_t senderIndex = 0;
};
Result<InitiationInProgress> ConsumeInitiationStatic(const StaticIdentity& id, const MessageInitiation& msg);
// Second half: decrypts the timestamp with the peer's precomputed static DH.
Result<Tai64n> ConsumeInitiationTimestamp(InitiationInProgress& st, const Key& precomputedStaticStatic,
                                          const MessageInitiation& msg);

// Message 2, answering the initiation committed into `hs`.
Result<MessageResponse> CreateResponse(Handshake& hs, uint32_t senderIndex, const Key& ephemeral);

// Consuming message 2 (the caller has found `hs` by the receiver index).
// On success the handshake's hash and chaining key are updated and it is in
// state kResponseConsumed.
Result<void> ConsumeResponse(const StaticIdentity& id, Handshake& hs, const MessageResponse& msg);

// Derives the transport keys of a finished handshake and erases its secrets.
// Fails unless the handshake is in kResponseCreated or kResponseConsumed.
Result<SessionKeys> DeriveSession(Handshake& hs);

}  // namespace holvane::wireguard
