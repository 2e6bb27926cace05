// The primitives and the handshake against published vectors and a fixed
// transcript that an independent implementation exchanged with a real peer.
#include "wireguard/noise.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/encoding.h"
#include "wireguard/cookie.h"
#include "wireguard/crypto.h"

namespace holvane::wireguard {
namespace {

// Spaces and newlines are dropped, so a long vector may be split for reading. Undecodable text is
// reported with the input itself.
std::vector<uint8_t> hex(std::string_view h) {
  std::string clean;
  for (char c : h) {
    if (c != ' ' && c != '\n') clean.push_back(c);
  }
  auto raw = HexDecode(clean);
  EXPECT_TRUE(raw.has_value()) << h;
  return std::vector<uint8_t>(raw->begin(), raw->end());
}

// A wrong length is reported but does not stop the test: at most N bytes are copied and the rest
// stay zero. For N = 12 the text needs 24 hex digits.
template <size_t N>
std::array<uint8_t, N> arr(std::string_view h) {
  auto v = hex(h);
  std::array<uint8_t, N> a{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

// Comparing as text makes a failed expectation print readable hex.
std::string hexOf(ByteView b) { return HexEncode(b); }

// The hash and key agreement are compared with known outputs; the AEAD is checked only against
// itself, by sealing, opening and tampering.
TEST(PrimitivesTest, PublishedVectors) {
  const std::string_view abc = "abc";
  EXPECT_EQ(hexOf(Blake2s({ByteView(reinterpret_cast<const uint8_t*>(abc.data()), 3)})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");

  auto alice = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bobPub = arr<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto shared = X25519(alice, bobPub);
  ASSERT_TRUE(shared);
  EXPECT_EQ(hexOf(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives the zero secret, which the protocol refuses.
  EXPECT_FALSE(X25519(alice, Key{}));

  // ChaCha20-Poly1305, RFC 8439 section 2.8.2 (the protocol's nonce form
  // fixes the first four nonce bytes to zero, so only the AEAD core is
  // checked here, through a round trip and a tampered tag).
  Key k = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::string_view text = "Ladies and Gentlemen of the class of '99";
  ByteView pt(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Room for the 16-byte tag after the ciphertext: 40 bytes of text give 56.
  std::vector<uint8_t> ct(pt.size() + 16);
  AeadSeal(k, 7, pt, hex("50515253c0c1c2c3c4c5c6c7"), ct.data());
  std::vector<uint8_t> back(pt.size());
  EXPECT_TRUE(AeadOpen(k, 7, ct, hex("50515253c0c1c2c3c4c5c6c7"), back.data()));
  EXPECT_EQ(std::string(back.begin(), back.end()), text);
  // The last byte belongs to the tag, so the ciphertext is unchanged and only authentication can
  // fail.
  ct.back() ^= 1;
  EXPECT_FALSE(AeadOpen(k, 7, ct, hex("50515253c0c1c2c3c4c5c6c7"), back.data()));
}

// Here the whole 24-byte nonce is the caller's, so the output can be compared with the vector
// directly. The tag, found right after the ciphertext, depends on all of it; the first 16
// ciphertext bytes are checked as well.
TEST(PrimitivesTest, XChaChaPolyDraftVector) {
  Key k = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = arr<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  ByteView pt(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::vector<uint8_t> out(pt.size() + 16);
  XAeadSeal(k, nonce, pt, hex("50515253c0c1c2c3c4c5c6c7"), out.data());
  EXPECT_EQ(hexOf(ByteView(out.data() + pt.size(), 16)), "c0875924c1c7987947deafd8780acf49");
  EXPECT_EQ(hexOf(ByteView(out.data(), 16)), "bd6d179d3e83d43b9576579493c0e939");
}

// One cipher object must give the same bytes as the one-shot function whatever key it used before.
TEST(PrimitivesTest, AeadCipherMatchesOneShotAcrossKeysAndCounters) {
  AeadCipher cipher;
  Key a = NewPrivateKey(), b = NewPrivateKey();
  for (int i = 0; i < 6; ++i) {
    // The keys run a, a, b, a, a, b, which covers using a key again, changing to another and
    // coming back.
    const Key& k = i % 3 == 2 ? b : a;
    std::vector<uint8_t> msg(100 + i, static_cast<uint8_t>(i));
    std::vector<uint8_t> oneShot(msg.size() + 16);
    AeadSeal(k, i, msg, {}, oneShot.data());
    std::vector<uint8_t> inPlace = msg;
    inPlace.resize(msg.size() + 16);
    // Encrypts over the plaintext and puts the tag in the 16 bytes added by the resize.
    cipher.Seal(k, i, inPlace.data(), msg.size());
    EXPECT_EQ(inPlace, oneShot) << i;
    ASSERT_TRUE(cipher.Open(k, i, inPlace.data(), inPlace.size()));
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), inPlace.begin()));
    // Uses oneShot because inPlace now holds the decrypted text.
    EXPECT_FALSE(cipher.Open(k, i + 1, oneShot.data(), oneShot.size())) << "wrong counter must fail";
  }
}

// The seconds 1700000000 are 0x6553f100; adding the TAI64 base 2^62 and 10 gives
// 0x400000006553f10a, stored big-endian. The nanoseconds 0x12345678 become 0x12000000.
TEST(PrimitivesTest, Tai64n) {
  WallTime t = WallTime(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(0x12345678);
  // The low 24 bits of the nanoseconds are cleared.
  EXPECT_EQ(hexOf(Tai64nOf(t)), "400000006553f10a12000000");
}

// Both ends of a handshake with fixed static keys, ephemerals and timestamp, so that every message
// and key is reproducible byte for byte.
struct Transcript : ::testing::Test {
  StaticIdentity initiator, responder;
  Key ei = arr<32>("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
  Key er = arr<32>("606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f");
  Tai64n ts = arr<12>("400000006553f10a00000000");
  FakeClock clock;

  void SetUp() override {
    initiator.privateKey = arr<32>("00020d5c817452ce6d9021c309f41fb192695e70ddaef6444cbb5d9a5b609344");
    initiator.publicKey = PublicKeyOf(initiator.privateKey);
    responder.privateKey = arr<32>("202a80916e7ae208aeabf1d8c6222b026356e88cda8b105a141a7ad55bb250a9");
    responder.publicKey = PublicKeyOf(responder.privateKey);
  }

  // Plays a full handshake between both sides in memory. The preshared key enters only with
  // message 2, so the expected message 1 is the same for all callers and stands in the body, while
  // later values are parameters.
  void run(const Key& psk, std::string_view wantMsg2, std::string_view wantT1, std::string_view wantT2,
           std::string_view wantKeepalive) {
    // Initiator side.
    Handshake hi;
    // CreateInitiation reads the peer's public key and the static DH from the handshake, so they
    // must be set first. The preshared key is needed only when the response is consumed.
    hi.remoteStatic = responder.publicKey;
    hi.presharedKey = psk;
    hi.precomputedStaticStatic = *X25519(initiator.privateKey, responder.publicKey);
    // The index 0x04030201 appears on the wire as 01 02 03 04, which would expose a wrong byte
    // order.
    auto m1 = CreateInitiation(initiator, hi, 0x04030201, ei, ts);
    ASSERT_TRUE(m1);
    auto b1 = m1->Marshal();
    CookieGenerator toResponder(clock);
    toResponder.Init(responder.publicKey);
    // Works on the marshalled bytes, so it has to follow Marshal. No cookie has been received, so
    // the last 16 bytes, mac2, stay zero.
    toResponder.AddMacs(b1);
    EXPECT_EQ(hexOf(b1),
              "010000000102030479a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a"
              "f0225eb421886af8f54fb31289d49dcd82b0f6f3279d40d7cff913fece0c64ad226eef3320755b393b72f16842c8d7ee"
              "78a74e937e3f2a828ff4ecc11547a9c7d1ee1b22fedf3178ecbaddb3"
              "a01bde1164e5a7009bd624dffc57d5be00000000000000000000000000000000");
    EXPECT_EQ(hexOf(hi.chainKey), "5b3722a25c7c69706cfbbef606c70681a400fd1b6dab82533b1266606d6ede42");
    EXPECT_EQ(hexOf(hi.hash), "99419dec0d190b62da00339f2bf2675ea547e09e6e9971aa475f595ccf8f8f3c");

    // Responder side.
    CookieChecker checker(clock);
    checker.Init(responder.publicKey);
    ASSERT_TRUE(checker.CheckMac1(b1));
    auto parsed = MessageInitiation::Parse(b1);
    ASSERT_TRUE(parsed);
    auto st = ConsumeInitiationStatic(responder, *parsed);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->remoteStatic, initiator.publicKey);
    // The responder's private key with the initiator's public key gives the same secret that the
    // initiator precomputed from the opposite halves.
    auto gotTs = ConsumeInitiationTimestamp(*st, *X25519(responder.privateKey, initiator.publicKey), *parsed);
    ASSERT_TRUE(gotTs);
    EXPECT_EQ(*gotTs, ts);
    // Commits the consumed initiation by hand. CreateResponse needs the hash, chaining key, remote
    // ephemeral and index from st, and refuses any state but kInitiationConsumed.
    Handshake hr;
    hr.remoteStatic = initiator.publicKey;
    hr.presharedKey = psk;
    hr.hash = st->hash;
    hr.chainKey = st->chainKey;
    hr.remoteEphemeral = st->remoteEphemeral;
    hr.remoteIndex = st->senderIndex;
    hr.state = Handshake::State::kInitiationConsumed;
    auto m2 = CreateResponse(hr, 0x08070605, er);
    ASSERT_TRUE(m2);
    auto b2 = m2->Marshal();
    CookieGenerator toInitiator(clock);
    toInitiator.Init(initiator.publicKey);
    toInitiator.AddMacs(b2);
    EXPECT_EQ(hexOf(b2), wantMsg2);
    // The responder can derive its keys as soon as message 2 exists; this also clears hr.
    auto keysR = DeriveSession(hr);
    ASSERT_TRUE(keysR);

    // Back at the initiator.
    auto parsed2 = MessageResponse::Parse(b2);
    ASSERT_TRUE(parsed2);
    // Relies on hi being untouched since CreateInitiation: its hash, chaining key and ephemeral
    // continue from message 1.
    ASSERT_TRUE(ConsumeResponse(initiator, hi, *parsed2));
    auto keysI = DeriveSession(hi);
    ASSERT_TRUE(keysI);
    EXPECT_TRUE(keysI->isInitiator);
    EXPECT_EQ(hexOf(keysI->send), wantT1);
    EXPECT_EQ(hexOf(keysI->receive), wantT2);
    // What one side sends with, the other receives with.
    EXPECT_EQ(keysR->send, keysI->receive);
    EXPECT_EQ(keysR->receive, keysI->send);
    EXPECT_EQ(keysI->remoteIndex, 0x08070605u);

    // A transport message with empty plaintext: 16 header bytes and a 16-byte tag. The counter
    // bytes stay zero, matching the counter given to AeadSeal.
    std::array<uint8_t, 32> keepalive{};
    StoreLe32(keepalive.data(), 4);
    StoreLe32(keepalive.data() + 4, keysI->remoteIndex);
    AeadSeal(keysI->send, 0, {}, {}, keepalive.data() + 16);
    EXPECT_EQ(hexOf(keepalive), wantKeepalive);
    // The handshake's secrets are gone once the session is derived.
    EXPECT_TRUE(IsZero(hi.chainKey));
    EXPECT_TRUE(IsZero(hi.localEphemeral));
  }
};

// With no preshared key the all-zero key goes through the same derivation step; no step is
// skipped.
TEST_F(Transcript, WithoutPresharedKey) {
  run(Key{},
      "020000000506070801020304675dd574ed7789310b3d2e7681f3790b466c773b1521fecf36577958371ea52f"
      "3e676cdd223c411760a4043797ce52d2738ae595f627c3b11a19fb3230a9963a00000000000000000000000000000000",
      "8c467a49ee5feffc8b390fba6ff460b5d66abf66f5e4bf9e0a5612b256498238",
      "eb356022624730ae787d7fccc635655d1b1b1fb7d81f299043b0ce85e3a3a4b4",
      "04000000050607080000000000000000291241ac6c6d0b472543a7c56d5dbcd0");
}

TEST_F(Transcript, WithPresharedKey) {
  Key psk = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // The indices and ephemeral of message 2 match the case without a preshared key; the difference
  // starts at the encrypted tag and carries on into the session keys.
  run(psk,
      "020000000506070801020304675dd574ed7789310b3d2e7681f3790b466c773b1521fecf36577958371ea52f"
      "5656f683cf4eca2baff0b0af3d5ad13734bb6fe1df74d186cbb2814d7da9682800000000000000000000000000000000",
      "f26d13be8f8fe7fe36805b47503285e73bcb2fc6fe3ef37834e5f6128ad8cf50",
      "083bdab92ffb8da7ab5063bb2d96de2b7e09008d8e07bcf96ac25c340a778665",
      "04000000050607080000000000000000c05b5687dc9e973b4033587e96b81434");
}

// Each case breaks one condition and expects a refusal from the step that checks it.
TEST_F(Transcript, HandshakeFailures) {
  Handshake hi;
  hi.remoteStatic = responder.publicKey;
  hi.precomputedStaticStatic = *X25519(initiator.privateKey, responder.publicKey);
  auto m1 = CreateInitiation(initiator, hi, 1, ei, ts);
  ASSERT_TRUE(m1);

  // Addressed to someone else: the static key does not decrypt.
  StaticIdentity other;
  other.privateKey = NewPrivateKey();
  other.publicKey = PublicKeyOf(other.privateKey);
  EXPECT_FALSE(ConsumeInitiationStatic(other, *m1));

  // A flipped bit anywhere in the encrypted parts is refused.
  MessageInitiation bad = *m1;
  bad.encryptedTimestamp[3] ^= 0x10;
  // The static key is sealed ahead of the timestamp, so this half still succeeds and the damage
  // shows only in the second.
  auto st = ConsumeInitiationStatic(responder, bad);
  ASSERT_TRUE(st);
  EXPECT_FALSE(ConsumeInitiationTimestamp(*st, *X25519(responder.privateKey, initiator.publicKey), bad));

  // A response that does not match the initiation in progress.
  MessageResponse forged;
  // The sealed part is left zero, so it carries no valid tag. hi is awaiting a response, so the
  // refusal comes from the cryptography and not from the state check.
  forged.receiver = 1;
  forged.ephemeral = PublicKeyOf(er);
  EXPECT_FALSE(ConsumeResponse(initiator, hi, forged));
  // A response with no initiation waiting.
  Handshake idle;
  // Refused on the state alone, before any key is used.
  EXPECT_FALSE(ConsumeResponse(initiator, idle, forged));
  // No session from an unfinished handshake.
  EXPECT_FALSE(DeriveSession(idle));
}

// Follows a cookie through its life: the checker issues it for a message, the generator uses it
// for mac2, and both let it expire. msg1 is the same message 1 that the Transcript tests expect.
TEST(CookieTest, ReplyAndMac2MatchTheTranscript) {
  FakeClock clock;
  Key responderPub = arr<32>("358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254");
  EXPECT_EQ(hexOf(Mac1Key(responderPub)), "027b1cb8c420c32c942bea8ddb43ca7d20779ec4bd55578bfa5c3d7936c91d2f");
  EXPECT_EQ(hexOf(CookieKey(responderPub)), "e0153755cb4ee60ed472fa40fa20e1220446cc458fce98536ef506f2786eefc2");
  auto msg1 =
      hex("010000000102030479a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a"
          "f0225eb421886af8f54fb31289d49dcd82b0f6f3279d40d7cff913fece0c64ad226eef3320755b393b72f16842c8d7ee"
          "78a74e937e3f2a828ff4ecc11547a9c7d1ee1b22fedf3178ecbaddb3"
          "a01bde1164e5a7009bd624dffc57d5be00000000000000000000000000000000");
  auto source = hex("7f000001ca6d");

  CookieChecker checker(clock);
  checker.Init(responderPub);
  // A fixed secret and nonce make the reply reproducible, so it can be compared byte for byte.
  checker.SetSecretForTest(arr<32>("a0a589e1c46221796c3dafa6d4ebe802c0877f146a01663125035539575b6a6a"));
  checker.SetNonceForTest(arr<24>("c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7"));
  // The message still has a zero mac2, so it proves no cookie.
  EXPECT_FALSE(checker.CheckMac2(msg1, source));
  // The index passed is the sender index of msg1, so the reply is addressed to the handshake that
  // sent it.
  auto reply = checker.CreateReply(msg1, 0x04030201, source);
  EXPECT_EQ(hexOf(reply.Marshal()),
            "0300000001020304c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7"
            "d7810f2afea9cf186edc54022c076d3391225d11862055f640be0e497cc4374b");

  // The initiator takes the cookie (it answers the mac1 it sent) and puts mac2 on its next message.
  CookieGenerator gen(clock);
  gen.Init(responderPub);
  EXPECT_FALSE(gen.ConsumeReply(reply)) << "a reply to nothing sent is ignored";
  std::vector<uint8_t> again = msg1;
  // Must come before ConsumeReply: the generator accepts a reply only for a mac1 it has produced.
  // Over the same bytes it produces the mac1 already in msg1, which the reply was made for.
  gen.AddMacs(again);
  ASSERT_TRUE(gen.ConsumeReply(reply));
  gen.AddMacs(again);
  // mac2 fills bytes 132 to 147, the end of the initiation.
  EXPECT_EQ(hexOf(ByteView(again.data() + 132, 16)), "21a80fe4349ec0f7a53cde3c52ad91bf");
  EXPECT_TRUE(checker.CheckMac2(again, source));
  EXPECT_FALSE(checker.CheckMac2(again, hex("7f000001ca6e"))) << "the cookie is bound to the source address";

  // The secret expires after two minutes, and with it every cookie made from it.
  clock.Advance(std::chrono::seconds(121));
  EXPECT_FALSE(checker.CheckMac2(again, source));
  // The initiator's cookie has expired too: mac2 goes back to zeros.
  gen.AddMacs(again);
  EXPECT_TRUE(IsZero(ByteView(again.data() + 132, 16)));
}

}  // namespace
}  // namespace holvane::wireguard
