/*
 * Checks that both ends of a pair agree on a key, that peer keys without a usable shared secret
 * are refused, and the byte order of the SSRC.
 */
#include "media/pairkey.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "media/testing.h"

namespace holvane::media {
namespace {

TEST(PairKey, BothDevicesDeriveTheSameKey) {
  for (int i = 0; i < 8; i++) {
    auto a = wg::GenerateKeyPair().value();
    auto b = wg::GenerateKeyPair().value();
    // The two calls cover both sort orders: the smaller public key is ours in one and the peer's
    // in the other.
    auto ab = PairKey(a.Private, b.Public).value();
    auto ba = PairKey(b.Private, a.Public).value();
    EXPECT_EQ(ab, ba);
    // Another pair gets another key.
    auto c = wg::GenerateKeyPair().value();
    EXPECT_NE(PairKey(a.Private, c.Public).value(), ab);
  }
}

TEST(PairKey, LowOrderPeerKeyFails) {
  auto a = wg::GenerateKeyPair().value();
  wg::Key zero{};
  wg::Key one{};
  one[0] = 1;  // the point of order 1
  for (const auto& peer : {zero, one}) {
    auto k = PairKey(a.Private, peer);
    ASSERT_FALSE(k.has_value());
    // PairKey adds this prefix only before it reaches HKDF.
    EXPECT_TRUE(k.error().Text().starts_with("media: x25519: ")) << k.error().Text();
  }
}

TEST(SsrcFor, FirstFourBytesOfSha256BigEndian) {
  // SHA-256 of 32 zero bytes begins 66687aad.
  EXPECT_EQ(SsrcFor(wg::Key{}), 0x66687aadu);
}

}  // namespace
}  // namespace holvane::media
