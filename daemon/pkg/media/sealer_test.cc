#include "media/sealer.h"

#include <gtest/gtest.h>

#include "media/datagram.h"
#include "media/testing.h"

namespace holvane::media {
namespace {

using testing::Bytes;

const std::vector<uint8_t> kKey(32, 0x42);
constexpr uint32_t kSsrc = 0x01020304;

struct Sealed {
  std::vector<uint8_t> aad, ciphertext;
  uint64_t counter;
};

Sealed sealAt(uint64_t counter, std::string_view text = "frame") {
  auto s = Sealer::New(kKey, kSsrc, counter).value();
  auto header = MarshalHeader(1, 960, kSsrc).value();
  auto [ct, c] = s.Seal(Bytes(text), header.Bytes);
  return {{header.Bytes.begin(), header.Bytes.end()}, ct, c};
}

TEST(ReplayWindow, Table) {
  auto opener = Opener::New(kKey, kSsrc).value();
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  const Step steps[] = {
      {100, true},   // any first counter
      {100, false},  // replayed
      {37, true},    // 63 below the highest
      {37, false},   // now seen
      {36, false},   // 64 below: too old
      {99, true},    // inside the window, not seen
      {200, true},   // far ahead: the bitmap restarts at 200
      {137, true},   // 63 below 200: never seen
      {136, false},  // 64 below 200
      {100, false},  // far behind now
      {201, true},  {200, false},
  };
  for (const auto& s : steps) {
    auto d = sealAt(s.counter);
    auto r = opener.Open(d.ciphertext, d.aad, d.counter);
    EXPECT_EQ(r.has_value(), s.accepted) << "counter " << s.counter;
    if (!s.accepted) {
      EXPECT_TRUE(r.error().Is(kErrReplay)) << s.counter;
      EXPECT_EQ(r.error().Text(), "media: replayed or too-old counter");
    }
  }
}

// Altering any authenticated byte makes the datagram fail and leaves the
// window alone, so the genuine datagram with that counter still opens.
TEST(Opener, TamperingLeavesTheWindowUnchanged) {
  struct Case {
    const char* name;
    void (*alter)(Sealed&);
  };
  const Case cases[] = {
      {"header", [](Sealed& d) { d.aad[3] ^= 1; }},
      {"counter", [](Sealed& d) { d.counter ^= 1; }},
      {"ciphertext", [](Sealed& d) { d.ciphertext[0] ^= 0x80; }},
      {"tag", [](Sealed& d) { d.ciphertext.back() ^= 1; }},
  };
  for (const auto& c : cases) {
    auto opener = Opener::New(kKey, kSsrc).value();
    auto genuine = sealAt(500);
    auto forged = genuine;
    c.alter(forged);
    auto r = opener.Open(forged.ciphertext, forged.aad, forged.counter);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_FALSE(r.error().Is(kErrReplay)) << c.name;
    EXPECT_EQ(opener.Open(genuine.ciphertext, genuine.aad, genuine.counter).value(), Bytes("frame")) << c.name;
  }
}

TEST(Opener, OtherSendersNonceOrKeyFails) {
  auto d = sealAt(5);
  auto wrongSsrc = Opener::New(kKey, kSsrc + 1).value();
  EXPECT_FALSE(wrongSsrc.Open(d.ciphertext, d.aad, d.counter).has_value());
  auto wrongKey = Opener::New(std::vector<uint8_t>(32, 0x43), kSsrc).value();
  EXPECT_FALSE(wrongKey.Open(d.ciphertext, d.aad, d.counter).has_value());
}

TEST(Sealer, RejectsKeysOfOtherLengths) {
  for (size_t n : {0, 16, 31, 33}) {
    EXPECT_FALSE(Sealer::New(std::vector<uint8_t>(n, 1), kSsrc, 0).has_value()) << n;
    EXPECT_FALSE(Opener::New(std::vector<uint8_t>(n, 1), kSsrc).has_value()) << n;
  }
}

// Sealers made one after the other under one key never share a nonce:
// each starts above the last counter any earlier one can have used.
TEST(Sealer, EveryNewSealerStartsAboveEarlierCounters) {
  auto first = Sealer::New(kKey, kSsrc, CounterStartNow()).value();
  auto header = MarshalHeader(0, 0, kSsrc).value();
  uint64_t last = 0;
  for (int i = 0; i < 1000; i++) last = first.Seal(Bytes("x"), header.Bytes).second;
  auto second = Sealer::New(kKey, kSsrc, CounterStartNow()).value();
  EXPECT_GT(second.Seal(Bytes("x"), header.Bytes).second, last);
  EXPECT_GT(CounterStartNow(), uint64_t{1'600'000'000} * 1'000'000'000);  // Unix nanoseconds
}

}  // namespace
}  // namespace holvane::media
