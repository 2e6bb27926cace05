// mac1, mac2 and cookies: the responder's defence against handshake floods.
//
// Every handshake message carries mac1, keyed by the receiver's public key,
// which proves the sender knows who it talks to. Under load a responder
// answers initiations with a cookie reply instead of a handshake; the
// initiator then proves, with mac2 keyed by that cookie, that it can
// receive at its source address.
#pragma once

#include <mutex>
#include <optional>

#include "base/clock.h"
#include "wireguard/crypto.h"
#include "wireguard/noise.h"

namespace holvane::wireguard {

// The key of mac1 toward `publicKey`: HASH("mac1----" ‖ publicKey).
Hash Mac1Key(const Key& publicKey);
// The key that encrypts cookies sent by `publicKey`: HASH("cookie--" ‖ publicKey).
Hash CookieKey(const Key& publicKey);

// The responder's side, one per device.
class CookieChecker {
 public:
  explicit CookieChecker(Clock& clock) : clock_(clock) {}
  // Keys the checker to the device's own public key.
  void Init(const Key& ownPublicKey);

  // `msg` is a whole initiation or response; mac1 and mac2 are its last 32 bytes.
  bool CheckMac1(ByteView msg) const;
  // `source` is the sender's address in the bind's byte form.
  bool CheckMac2(ByteView msg, ByteView source);
  // The cookie reply to `msg`, sent back to `source`.
  MessageCookieReply CreateReply(ByteView msg, uint32_t receiverIndex, ByteView source);

  // For tests: fixes the secret (and its age) and the reply nonce.
  void SetSecretForTest(const Key& secret);
  void SetNonceForTest(const std::array<uint8_t, 24>& nonce) { testNonce_ = nonce; }

 private:
  Mac16 cookieFor(ByteView source);  // mu_ held

  Clock& clock_;
  mutable std::mutex mu_;
  Hash mac1Key_{};
  Hash cookieKey_{};
  Key secret_{};
  std::optional<TimePoint> secretSet_;
  std::optional<std::array<uint8_t, 24>> testNonce_;
};

// The initiator's side, one per peer.
class CookieGenerator {
 public:
  explicit CookieGenerator(Clock& clock) : clock_(clock) {}
  // Keys the generator to the peer's public key.
  void Init(const Key& peerPublicKey);

  // Fills in mac1 and, when a fresh cookie is held, mac2 of a whole
  // initiation or response.
  void AddMacs(std::span<uint8_t> msg);
  // Takes the cookie of a reply to the last message sent; false when the
  // reply does not decrypt or answers nothing we sent.
  bool ConsumeReply(const MessageCookieReply& reply);

 private:
  Clock& clock_;
  std::mutex mu_;
  Hash mac1Key_{};
  Hash cookieKey_{};
  Mac16 cookie_{};
  std::optional<TimePoint> cookieSet_;
  Mac16 lastMac1_{};
  bool haveLastMac1_ = false;
};

}  // namespace holvane::wireguard
