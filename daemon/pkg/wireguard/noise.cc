/*
 * Runs the handshake on one peer's state and converts its messages to and from fixed wire layouts.
 * The initiator calls CreateInitiation, then ConsumeResponse. The responder calls
 * ConsumeInitiationStatic and ConsumeInitiationTimestamp, has the result copied into a Handshake,
 * then calls CreateResponse. Both end in DeriveSession. Each side feeds the same values into a
 * running hash and a chaining key, so an AEAD tag that opens also shows that both saw the same
 * transcript. Handshake::state guards the steps after the initiation.
 */
#include "wireguard/noise.h"

#include <cstring>
#include <string_view>

namespace holvane::wireguard {

namespace {

// Hashed into the first chaining key, so changing one character makes every later key differ from
// the peer's.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
// The protocol's fixed prologue (34 ASCII bytes).
constexpr uint8_t kIdentifier[] = {0x57, 0x69, 0x72, 0x65, 0x47, 0x75, 0x61, 0x72, 0x64, 0x20, 0x76, 0x31,
                                   0x20, 0x7a, 0x78, 0x32, 0x63, 0x34, 0x20, 0x4a, 0x61, 0x73, 0x6f, 0x6e,
                                   0x40, 0x7a, 0x78, 0x32, 0x63, 0x34, 0x2e, 0x63, 0x6f, 0x6d};

ByteView asBytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

struct InitialState {
  Hash chainKey;
  Hash hash;
};

// Depends on constants only, so it is computed once, on first use; the language makes that
// initialisation thread-safe.
const InitialState& initialState() {
  static const InitialState s = [] {
    InitialState st;
    st.chainKey = Blake2s({asBytes(kConstruction)});
    st.hash = Blake2s({st.chainKey, ByteView(kIdentifier, sizeof kIdentifier)});
    return st;
  }();
  return s;
}

// The old hash goes in front of the data, so the result depends on everything mixed so far and on
// its order.
void mixHash(Hash& h, ByteView data) { h = Blake2s({h, data}); }

// Advances the chaining key without yielding a cipher key; steps that need one call Kdf2 or Kdf3
// instead.
void mixKey(Hash& chainKey, ByteView data) { Kdf1(chainKey, chainKey, data); }

template <size_t N>
void copyTo(std::array<uint8_t, N>& dst, const uint8_t* src) {
  // N comes from the destination, so the caller must have checked that src holds that many bytes.
  std::memcpy(dst.data(), src, N);
}

}  // namespace

// Back in kZeroed, the handshake is refused by CreateResponse, ConsumeResponse and DeriveSession
// until a new initiation sets the state.
void Handshake::Clear() {
  Wipe(localEphemeral);
  Wipe(hash);
  Wipe(chainKey);
  Wipe(remoteEphemeral);
  localIndex = 0;
  remoteIndex = 0;
  state = State::kZeroed;
}

// The fields lie back to back: 8 + 32 = 40, + 48 = 88, + 28 = 116, + 16 = 132, and mac2 ends at
// 148.
std::array<uint8_t, kMessageInitiationSize> MessageInitiation::Marshal() const {
  std::array<uint8_t, kMessageInitiationSize> b{};
  StoreLe32(&b[0], kMessageInitiationType);
  StoreLe32(&b[4], sender);
  std::memcpy(&b[8], ephemeral.data(), 32);
  std::memcpy(&b[40], encryptedStatic.data(), 48);
  std::memcpy(&b[88], encryptedTimestamp.data(), 28);
  std::memcpy(&b[116], mac1.data(), 16);
  std::memcpy(&b[132], mac2.data(), 16);
  return b;
}

std::optional<MessageInitiation> MessageInitiation::Parse(ByteView b) {
  // The size is tested first, so the type is not read from a datagram shorter than four bytes. The
  // MACs are copied, not verified.
  if (b.size() != kMessageInitiationSize || LoadLe32(b.data()) != kMessageInitiationType) return std::nullopt;
  MessageInitiation m;
  m.sender = LoadLe32(&b[4]);
  copyTo(m.ephemeral, &b[8]);
  copyTo(m.encryptedStatic, &b[40]);
  copyTo(m.encryptedTimestamp, &b[88]);
  copyTo(m.mac1, &b[116]);
  copyTo(m.mac2, &b[132]);
  return m;
}

std::array<uint8_t, kMessageResponseSize> MessageResponse::Marshal() const {
  std::array<uint8_t, kMessageResponseSize> b{};
  StoreLe32(&b[0], kMessageResponseType);
  StoreLe32(&b[4], sender);
  StoreLe32(&b[8], receiver);
  std::memcpy(&b[12], ephemeral.data(), 32);
  std::memcpy(&b[44], encryptedNothing.data(), 16);
  std::memcpy(&b[60], mac1.data(), 16);
  std::memcpy(&b[76], mac2.data(), 16);
  return b;
}

std::optional<MessageResponse> MessageResponse::Parse(ByteView b) {
  if (b.size() != kMessageResponseSize || LoadLe32(b.data()) != kMessageResponseType) return std::nullopt;
  MessageResponse m;
  m.sender = LoadLe32(&b[4]);
  m.receiver = LoadLe32(&b[8]);
  copyTo(m.ephemeral, &b[12]);
  copyTo(m.encryptedNothing, &b[44]);
  copyTo(m.mac1, &b[60]);
  copyTo(m.mac2, &b[76]);
  return m;
}

// Carries no MACs of its own: the nonce ends at 32 and the sealed cookie at 64.
std::array<uint8_t, kMessageCookieReplySize> MessageCookieReply::Marshal() const {
  std::array<uint8_t, kMessageCookieReplySize> b{};
  StoreLe32(&b[0], kMessageCookieReplyType);
  StoreLe32(&b[4], receiver);
  std::memcpy(&b[8], nonce.data(), 24);
  std::memcpy(&b[32], encryptedCookie.data(), 32);
  return b;
}

std::optional<MessageCookieReply> MessageCookieReply::Parse(ByteView b) {
  if (b.size() != kMessageCookieReplySize || LoadLe32(b.data()) != kMessageCookieReplyType) return std::nullopt;
  MessageCookieReply m;
  m.receiver = LoadLe32(&b[4]);
  copyTo(m.nonce, &b[8]);
  copyTo(m.encryptedCookie, &b[32]);
  return m;
}

Result<MessageInitiation> CreateInitiation(const StaticIdentity& id, Handshake& hs, uint32_t senderIndex,
                                           const Key& ephemeral, const Tai64n& timestamp) {
  if (!id.HasKey()) return Fail(Error("no private key"));
  if (IsZero(hs.precomputedStaticStatic)) return Fail(Error("invalid peer public key"));
  hs.hash = initialState().hash;
  hs.chainKey = initialState().chainKey;
  // The responder's public key is hashed although it is not sent, which binds the message to that
  // one recipient.
  mixHash(hs.hash, hs.remoteStatic);

  MessageInitiation msg;
  msg.sender = senderIndex;
  hs.localEphemeral = ephemeral;
  msg.ephemeral = PublicKeyOf(ephemeral);
  // The key chain and the hash chain are separate here, so ConsumeInitiationStatic may mix the
  // ephemeral into them in the other order.
  mixKey(hs.chainKey, msg.ephemeral);
  mixHash(hs.hash, msg.ephemeral);

  auto es = X25519(hs.localEphemeral, hs.remoteStatic);
  if (!es) return Fail(es.error());
  Hash key;
  Kdf2(hs.chainKey, key, hs.chainKey, *es);
  // The counter can be 0 because this key seals one message only. The hash so far is the
  // associated data; the ciphertext is mixed in afterwards, since the receiver must know the hash
  // before it can open it.
  AeadSeal(key, 0, id.publicKey, hs.hash, msg.encryptedStatic.data());
  mixHash(hs.hash, msg.encryptedStatic);

  // The static-static secret needs one of the two static private keys, so a valid timestamp tag
  // authenticates the initiator.
  Kdf2(hs.chainKey, key, hs.chainKey, hs.precomputedStaticStatic);
  AeadSeal(key, 0, timestamp, hs.hash, msg.encryptedTimestamp.data());
  mixHash(hs.hash, msg.encryptedTimestamp);
  Wipe(key);

  hs.localIndex = senderIndex;
  hs.state = Handshake::State::kInitiationCreated;
  return msg;
}

Result<InitiationInProgress> ConsumeInitiationStatic(const StaticIdentity& id, const MessageInitiation& msg) {
  if (!id.HasKey()) return Fail(Error("no private key"));
  InitiationInProgress st;
  st.hash = initialState().hash;
  st.chainKey = initialState().chainKey;
  mixHash(st.hash, id.publicKey);
  mixHash(st.hash, msg.ephemeral);
  mixKey(st.chainKey, msg.ephemeral);

  // Same secret as the initiator's, from the opposite halves: our static private key and its
  // ephemeral public key.
  auto es = X25519(id.privateKey, msg.ephemeral);
  if (!es) return Fail(es.error());
  Hash key;
  Kdf2(st.chainKey, key, st.chainKey, *es);
  bool ok = AeadOpen(key, 0, msg.encryptedStatic, st.hash, st.remoteStatic.data());
  Wipe(key);
  if (!ok) return Fail(Error("cannot decrypt initiator static key"));
  mixHash(st.hash, msg.encryptedStatic);
  st.remoteEphemeral = msg.ephemeral;
  st.senderIndex = msg.sender;
  return st;
}

// Needs the st that ConsumeInitiationStatic made from the same msg. The chaining key moves on even
// if opening fails, so st cannot be retried. The timestamp is returned without comparing it to an
// earlier one; that is left to the caller.
Result<Tai64n> ConsumeInitiationTimestamp(InitiationInProgress& st, const Key& precomputedStaticStatic,
                                          const MessageInitiation& msg) {
  if (IsZero(precomputedStaticStatic)) return Fail(Error("invalid peer public key"));
  Hash key;
  Kdf2(st.chainKey, key, st.chainKey, precomputedStaticStatic);
  Tai64n ts{};
  bool ok = AeadOpen(key, 0, msg.encryptedTimestamp, st.hash, ts.data());
  Wipe(key);
  if (!ok) return Fail(Error("cannot decrypt initiation timestamp"));
  mixHash(st.hash, msg.encryptedTimestamp);
  return ts;
}

Result<MessageResponse> CreateResponse(Handshake& hs, uint32_t senderIndex, const Key& ephemeral) {
  if (hs.state != Handshake::State::kInitiationConsumed)
    return Fail(Error("handshake initiation must be consumed first"));
  MessageResponse msg;
  msg.sender = senderIndex;
  msg.receiver = hs.remoteIndex;
  hs.localEphemeral = ephemeral;
  msg.ephemeral = PublicKeyOf(ephemeral);
  mixHash(hs.hash, msg.ephemeral);
  mixKey(hs.chainKey, msg.ephemeral);

  auto ee = X25519(hs.localEphemeral, hs.remoteEphemeral);
  if (!ee) return Fail(ee.error());
  // The ee secret goes in before se. ConsumeResponse must keep this order, or the chaining keys
  // diverge.
  mixKey(hs.chainKey, *ee);
  auto se = X25519(hs.localEphemeral, hs.remoteStatic);
  if (!se) return Fail(se.error());
  mixKey(hs.chainKey, *se);

  Hash tau, key;
  // One call gives the next chaining key, tau for the hash and the AEAD key, so a differing
  // preshared key makes the tag fail.
  Kdf3(hs.chainKey, tau, key, hs.chainKey, hs.presharedKey);
  mixHash(hs.hash, tau);
  AeadSeal(key, 0, {}, hs.hash, msg.encryptedNothing.data());
  mixHash(hs.hash, msg.encryptedNothing);
  Wipe(tau);
  Wipe(key);

  hs.localIndex = senderIndex;
  hs.state = Handshake::State::kResponseCreated;
  return msg;
}

Result<void> ConsumeResponse(const StaticIdentity& id, Handshake& hs, const MessageResponse& msg) {
  if (hs.state != Handshake::State::kInitiationCreated) return Fail(Error("no initiation awaits a response"));
  if (!id.HasKey()) return Fail(Error("no private key"));
  // Work on copies, so a forged response leaves hs intact and the genuine one can still be
  // accepted.
  Hash hash = hs.hash;
  Hash chainKey = hs.chainKey;
  mixHash(hash, msg.ephemeral);
  mixKey(chainKey, msg.ephemeral);

  auto ee = X25519(hs.localEphemeral, msg.ephemeral);
  if (!ee) return Fail(ee.error());
  mixKey(chainKey, *ee);
  auto se = X25519(id.privateKey, msg.ephemeral);
  if (!se) return Fail(se.error());
  mixKey(chainKey, *se);

  Hash tau, key;
  Kdf3(chainKey, tau, key, chainKey, hs.presharedKey);
  mixHash(hash, tau);
  // The plaintext is empty; the array only gives AeadOpen a valid output pointer.
  uint8_t nothing[1];
  bool ok = AeadOpen(key, 0, msg.encryptedNothing, hash, nothing);
  Wipe(tau);
  Wipe(key);
  if (!ok) return Fail(Error("cannot authenticate handshake response"));
  mixHash(hash, msg.encryptedNothing);

  hs.hash = hash;
  hs.chainKey = chainKey;
  hs.remoteIndex = msg.sender;
  hs.state = Handshake::State::kResponseConsumed;
  return Ok();
}

Result<SessionKeys> DeriveSession(Handshake& hs) {
  SessionKeys keys;
  Hash first, second;
  if (hs.state == Handshake::State::kResponseConsumed) {
    keys.isInitiator = true;
  } else if (hs.state != Handshake::State::kResponseCreated) {
    return Fail(Error("handshake is not complete"));
  }
  Kdf2(first, second, hs.chainKey, {});
  // The first key carries initiator-to-responder traffic, so the initiator sends with it and the
  // responder receives with it.
  std::memcpy(keys.send.data(), (keys.isInitiator ? first : second).data(), 32);
  std::memcpy(keys.receive.data(), (keys.isInitiator ? second : first).data(), 32);
  Wipe(first);
  Wipe(second);
  keys.localIndex = hs.localIndex;
  keys.remoteIndex = hs.remoteIndex;
  // Must follow the copying of the indices, which it zeroes. A second call then fails on the
  // state.
  hs.Clear();
  return keys;
}

}  // namespace holvane::wireguard
