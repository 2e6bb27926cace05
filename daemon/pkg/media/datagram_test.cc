/*
 * Pins the wire format from both ends. Golden holds one exchange between two devices, which is
 * built as the sender would build it and opened as the receiver would; the other tests check
 * sizes, truncated input and headers with optional parts. The full path is a Sealer that encrypts
 * with the header as additional data, Assemble to join the pieces, ParsePacket to split them and
 * an Opener to decrypt.
 */
#include "media/datagram.h"

#include <gtest/gtest.h>

#include "media/pairkey.h"
#include "media/sealer.h"
#include "media/testing.h"

namespace holvane::media {
namespace {

using testing::Bytes;
using testing::Counting;
using testing::Hex;
using testing::KeyOf;

// Computed once with an independent implementation (python3-cryptography,
// testdata/golden_datagram.py): X25519, HKDF-SHA256 with the voice salt,
// SHA-256 for the SSRC, ChaCha20-Poly1305 with the header as AAD.
struct Golden {
  wg::Key privA = Counting(0x01);
  wg::Key privB = Counting(0x41);
  wg::Key pubA = KeyOf("07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
  wg::Key pubB = KeyOf("64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466");
  // Both sides must arrive at this key, each from its own private key and the other's public key.
  std::vector<uint8_t> pairKey = Hex("d3f4e08697afc5175b6949588e52343eee4d9ddb3a60c354189f9265741e85a0");
  uint32_t ssrcA = 0xaaa8fff7;
  uint16_t seq = 0x1234;
  uint32_t ts = 0x89ABCDEF;
  uint64_t counter = 0x0102030405060708;
  std::vector<uint8_t> payload = Bytes("twenty ms of holvane voice");
  // 62 bytes: header 12, counter 8, the 26 payload bytes encrypted, tag 16.
  std::vector<uint8_t> datagram =
      Hex("806f123489abcdefaaa8fff701020304050607083a0cb3002585c0c63ee77f90f30f332b590339accf1aacf412ce8c5a52e876"
          "f00c604e23f301dc68f32a");
};

TEST(GoldenDatagram, SenderBuildsItByteForByte) {
  Golden g;
  // The inputs are asserted in the order they depend on each other, so a wrong key or SSRC is
  // reported as such and not as a datagram that differs.
  ASSERT_EQ(PublicKeyOf(g.privA).value(), g.pubA);
  auto key = PairKey(g.privA, g.pubB).value();
  ASSERT_EQ(std::vector<uint8_t>(key.begin(), key.end()), g.pairKey);
  ASSERT_EQ(SsrcFor(g.pubA), g.ssrcA);

  auto header = MarshalHeader(g.seq, g.ts, g.ssrcA).value();
  // The third argument is the first counter to use. Seal returns the counter it used, and Assemble
  // must write that one, since the receiver builds its nonce from it.
  auto sealer = Sealer::New(key, g.ssrcA, g.counter).value();
  auto [ciphertext, counter] = sealer.Seal(g.payload, header.Bytes);
  EXPECT_EQ(counter, g.counter);
  EXPECT_EQ(HexEncode(Assemble(header.Bytes, ciphertext, counter)), HexEncode(g.datagram));
}

TEST(GoldenDatagram, ReceiverOpensIt) {
  Golden g;
  auto key = PairKey(g.privB, g.pubA).value();
  auto pkt = ParsePacket(g.datagram).value();
  EXPECT_EQ(pkt.Header.Version, 2);
  EXPECT_EQ(pkt.Header.PayloadType, 111);
  EXPECT_EQ(pkt.Header.SequenceNumber, g.seq);
  EXPECT_EQ(pkt.Header.Timestamp, g.ts);
  EXPECT_EQ(pkt.Header.SSRC, g.ssrcA);
  EXPECT_EQ(pkt.Counter, g.counter);
  EXPECT_EQ(pkt.Aad.size(), 12u);
  // The SSRC is derived from the sender's public key, not read from the packet; it is part of the
  // nonce, so another value would make Open fail.
  auto opener = Opener::New(key, SsrcFor(g.pubA)).value();
  EXPECT_EQ(opener.Open(pkt.Ciphertext, pkt.Aad, pkt.Counter).value(), g.payload);
}

TEST(Datagram, LayoutOfAHundredBytePayload) {
  // Frame 7 starts at sample 7 * 960 = 6720, which shows up as 1a40 in the header bytes below.
  auto header = MarshalHeader(7, 6720, 0xDEADBEEF).value();
  auto sealer = Sealer::New(std::vector<uint8_t>(32, 9), 0xDEADBEEF, 0).value();
  std::vector<uint8_t> payload(100, 0x55);
  // Sealing the same payload twice shows the counter starting at 0 and rising by one; 12 + 8 + 100
  // + 16 gives 136 bytes both times.
  for (uint64_t want = 0; want < 2; want++) {
    auto [ct, counter] = sealer.Seal(payload, header.Bytes);
    auto d = Assemble(header.Bytes, ct, counter);
    ASSERT_EQ(d.size(), 136u);
    EXPECT_EQ(HexEncode(std::span(d).first(12)), "806f000700001a40deadbeef");
    EXPECT_EQ(HexEncode(std::span(d).subspan(12, 8)), want == 0 ? "0000000000000000" : "0000000000000001");
  }
}

TEST(ParsePacket, Lengths) {
  const std::vector<uint8_t> header = Hex("806f000100000000aabbccdd");
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool shortPacket;  // fails with kErrShortPacket
    bool ok;
    size_t ciphertext;
  };
  auto withTail = [&](size_t n) {
    auto d = header;
    d.resize(12 + n, 0x11);
    return d;
  };
  // A complete header with fewer than 8 bytes after it is the one case that expects the named
  // error. The last two datagrams hold 16 bytes where their headers need 20, so they fail while
  // the header is being decoded.
  const Case cases[] = {
      {"truncated header", Hex("806f0001000000"), false, false, 0},
      {"header and 7 counter bytes", withTail(7), true, false, 0},
      {"header and counter only", withTail(8), false, true, 0},
      {"one byte of ciphertext", withTail(9), false, true, 1},
      // CSRC count 2 announces 8 more header bytes than the datagram holds.
      {"CSRC list cut off", Hex("826f000100000000aabbccdd00000001"), false, false, 0},
      // Extension bit set, profile and length present, but 1 word missing.
      {"extension cut off", Hex("906f000100000000aabbccddbede0001"), false, false, 0},
  };
  for (const auto& c : cases) {
    auto p = ParsePacket(c.datagram);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    if (!p) {
      EXPECT_EQ(p.error().Is(kErrShortPacket), c.shortPacket) << c.name << ": " << p.error().Text();
      if (c.shortPacket) {
        EXPECT_EQ(p.error().Text(), "media: packet too short");
      }
      continue;
    }
    EXPECT_EQ(p->Ciphertext.size(), c.ciphertext) << c.name;
  }
}

TEST(ParsePacket, EmptyCiphertextFailsToOpen) {
  // The counter is complete, so parsing succeeds; with no bytes for the 16-byte tag, opening must
  // fail.
  auto p = ParsePacket(Hex("806f000100000000aabbccdd0000000000000005")).value();
  auto opener = Opener::New(std::vector<uint8_t>(32, 1), 0xaabbccdd).value();
  EXPECT_FALSE(opener.Open(p.Ciphertext, p.Aad, p.Counter).has_value());
}

// A header with CSRCs and an extension is authenticated as a whole: the
// receiver opens it when it was sealed with exactly those bytes.
TEST(ParsePacket, CsrcAndExtensionAreAuthenticatedData) {
  const std::vector<uint8_t> header =
      Hex("926f0009000003c0aabbccdd"  // V=2, X=1, CC=2
          "0000000100000002"          // two CSRCs
          "bede0001cafef00d");        // extension: profile, 1 word
  const std::vector<uint8_t> key(32, 3);
  auto sealer = Sealer::New(key, 0xaabbccdd, 41).value();
  auto [ct, counter] = sealer.Seal(Bytes("hi"), header);
  auto d = Assemble(header, ct, counter);

  auto p = ParsePacket(d).value();
  // All 28 header bytes, 12 + 8 + 4 + 4, must be in Aad; with only the fixed 12 the tag would not
  // match in Open below.
  EXPECT_EQ(p.Aad.size(), header.size());
  EXPECT_EQ(p.Header.CSRC, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(p.Header.ExtensionProfile, 0xbede);
  EXPECT_EQ(p.Header.ExtensionPayload, Hex("cafef00d"));
  EXPECT_EQ(p.Header.SequenceNumber, 9);
  EXPECT_EQ(p.Counter, 41u);
  auto opener = Opener::New(key, 0xaabbccdd).value();
  EXPECT_EQ(opener.Open(p.Ciphertext, p.Aad, p.Counter).value(), Bytes("hi"));
}

}  // namespace
}  // namespace holvane::media
