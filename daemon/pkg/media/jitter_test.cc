#include "media/jitter.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace holvane::media {
namespace {

// A frame that carries its own number, to see which one came out.
Frame numbered(uint16_t seq) { return Frame(4, static_cast<int16_t>(seq)); }

// Drives the buffer as the engine does: one push, then one pop.
// Returns the number handed out, or nothing.
std::optional<uint16_t> arrive(JitterBuffer& jb, uint16_t seq) {
  jb.Push(seq, numbered(seq));
  auto [frame, real] = jb.Pop();
  if (!real) return std::nullopt;
  return static_cast<uint16_t>(frame[0]);
}

TEST(SeqLess, Order) {
  EXPECT_TRUE(SeqLess(1, 2));
  EXPECT_FALSE(SeqLess(2, 1));
  EXPECT_FALSE(SeqLess(5, 5));
  EXPECT_TRUE(SeqLess(65535, 0));
  EXPECT_TRUE(SeqLess(65000, 100));
  EXPECT_FALSE(SeqLess(0, 32768));
  EXPECT_TRUE(SeqLess(0, 32767));
}

TEST(JitterBuffer, ReordersBehindItsDepth) {
  JitterBuffer jb(3);
  EXPECT_EQ(jb.LossPercent(), 0);
  std::vector<std::optional<uint16_t>> out;
  for (uint16_t seq : {10, 12, 11, 13, 14}) out.push_back(arrive(jb, seq));
  EXPECT_EQ(out, (std::vector<std::optional<uint16_t>>{std::nullopt, std::nullopt, 10, 11, 12}));
  EXPECT_EQ(jb.Held(), 2u);
  EXPECT_EQ(jb.Lost(), 0u);
}

TEST(JitterBuffer, WrapsAroundAndDropsLateFrames) {
  JitterBuffer jb(3);
  jb.Push(65535, numbered(65535));
  jb.Push(0, numbered(0));
  jb.Push(1, numbered(1));
  EXPECT_EQ(jb.LowestSeq(), 65535);
  auto [f1, r1] = jb.Pop();
  EXPECT_TRUE(r1);
  EXPECT_EQ(static_cast<uint16_t>(f1[0]), 65535);
  jb.Push(65534, numbered(65534));  // its turn has passed
  EXPECT_EQ(jb.Held(), 2u);
  EXPECT_EQ(static_cast<uint16_t>(jb.Pop().first[0]), 0);
  EXPECT_EQ(static_cast<uint16_t>(jb.Pop().first[0]), 1);
}

TEST(JitterBuffer, MissingNumberIsSilenceAndCountsLost) {
  JitterBuffer jb(3);
  for (uint16_t seq : {1, 2, 3, 4}) arrive(jb, seq);  // hands out 1, 2
  EXPECT_EQ(arrive(jb, 6), 3);
  EXPECT_EQ(arrive(jb, 7), 4);
  auto [frame, real] = [&] {
    jb.Push(8, numbered(8));
    return jb.Pop();
  }();
  EXPECT_FALSE(real);
  EXPECT_EQ(frame, JitterBuffer::Silence());
  EXPECT_EQ(jb.Lost(), 1u);
  EXPECT_EQ(jb.Received(), 4u);
  EXPECT_DOUBLE_EQ(jb.LossPercent(), 20);
}

// Each loss leaves one more frame held; the buffer must not keep growing.
TEST(JitterBuffer, LossesKeepTheDelayBounded) {
  JitterBuffer jb(3);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> percent(0, 99);
  size_t mostHeld = 0;
  uint64_t sent = 0;
  for (uint32_t i = 0; i < 10000; i++) {
    const auto seq = static_cast<uint16_t>(i + 60000);  // wraps on the way
    if (percent(rng) == 0) continue;                    // 1% lost in the network
    sent++;
    arrive(jb, seq);
    mostHeld = std::max(mostHeld, jb.Held());
  }
  EXPECT_LE(mostHeld, 5u);
  EXPECT_EQ(jb.Received() + jb.Held(), sent);
  EXPECT_NEAR(jb.LossPercent(), 1.0, 0.5);
}

// A number that never comes is waited for only while at most depth + 2
// frames are held; then the buffer jumps to the lowest held number and
// counts every skipped number as lost, exactly once.
TEST(JitterBuffer, GapIsSkippedOnceTooManyFramesWait) {
  JitterBuffer jb(3);
  for (uint16_t seq = 0; seq < 5; seq++) arrive(jb, seq);  // hands out 0 1 2; holds 3 4
  std::vector<std::optional<uint16_t>> out;
  for (uint16_t seq = 10; seq < 17; seq++) out.push_back(arrive(jb, seq));  // 5..9 never come
  EXPECT_EQ(out, (std::vector<std::optional<uint16_t>>{3, 4, std::nullopt, std::nullopt, std::nullopt, 10, 11}));
  EXPECT_EQ(jb.Lost(), 5u);
  EXPECT_EQ(jb.Held(), 5u);
}

// A peer whose engine restarted starts again at 0; the buffer must follow
// the new stream at once instead of dropping it as late, and must not keep
// the old stream's frames.
TEST(JitterBuffer, NewStreamStartsAfresh) {
  struct Case {
    const char* name;
    uint16_t oldStart, newStart;
  };
  const Case cases[] = {
      {"restart far behind", 1000, 0},
      {"restart far ahead", 100, 5000},
      {"restart across the wrap", 65500, 0},
  };
  for (const auto& c : cases) {
    JitterBuffer jb(3);
    for (uint16_t i = 0; i < 100; i++) arrive(jb, static_cast<uint16_t>(c.oldStart + i));
    const uint64_t lost = jb.Lost();
    std::vector<std::optional<uint16_t>> out;
    for (uint16_t i = 0; i < 5; i++) out.push_back(arrive(jb, static_cast<uint16_t>(c.newStart + i)));
    const uint16_t s = c.newStart;
    EXPECT_EQ(out,
              (std::vector<std::optional<uint16_t>>{std::nullopt, std::nullopt, s, uint16_t(s + 1), uint16_t(s + 2)}))
        << c.name;
    EXPECT_EQ(jb.Lost(), lost) << c.name;
    EXPECT_EQ(jb.Held(), 2u) << c.name;
  }
}

// The frames a buffer holds when its sender goes quiet.
std::vector<std::optional<uint16_t>> drainAll(JitterBuffer& jb) {
  std::vector<std::optional<uint16_t>> out;
  while (jb.Held() > 0) {
    auto [frame, real] = jb.Drain();
    out.push_back(real ? std::optional<uint16_t>(static_cast<uint16_t>(frame[0])) : std::nullopt);
  }
  EXPECT_FALSE(jb.Drain().second);
  return out;
}

// When the sender goes quiet, what is held plays out in order (a missing
// number as silence, counted lost); a late number stays late; the next
// spurt waits for the buffer's depth again before it plays, and numbers
// that never came between the spurts count as lost.
TEST(JitterBuffer, DrainPlaysTheEndOfASpurtAndTheNextOneRefills) {
  using Out = std::vector<std::optional<uint16_t>>;
  JitterBuffer jb(3);
  for (uint16_t seq : {1, 2, 3, 4, 5}) arrive(jb, seq);  // hands out 1, 2, 3
  EXPECT_EQ(drainAll(jb), (Out{4, 5}));
  jb.Push(5, numbered(5));  // late: already played
  EXPECT_EQ(jb.Held(), 0u);
  Out next;
  for (uint16_t seq : {6, 7, 8, 9}) next.push_back(arrive(jb, seq));
  EXPECT_EQ(next, (Out{std::nullopt, std::nullopt, 6, 7}));
  EXPECT_EQ(jb.Lost(), 0u);

  // A gap inside what is held, then a spurt whose first frame never came.
  jb.Push(11, numbered(11));
  EXPECT_EQ(drainAll(jb), (Out{8, 9, std::nullopt, 11}));
  EXPECT_EQ(jb.Lost(), 1u);
  for (uint16_t seq : {13, 14, 15}) arrive(jb, seq);
  EXPECT_EQ(jb.Lost(), 2u) << "12 never came";
  EXPECT_EQ(jb.Received(), 11u);

  // A spurt too short to reach the depth still plays once its sender is quiet.
  JitterBuffer fresh(3);
  EXPECT_EQ(arrive(fresh, 40), std::nullopt);
  EXPECT_EQ(arrive(fresh, 41), std::nullopt);
  EXPECT_EQ(drainAll(fresh), (Out{40, 41}));
}

TEST(JitterBuffer, NearbyNumbersStayInTheStream) {
  JitterBuffer jb(3);
  for (uint16_t i = 0; i < 100; i++) arrive(jb, i);  // next due 98
  // 50 behind the next due is only late; 50 beyond the newest is a gap.
  jb.Push(48, numbered(48));
  EXPECT_EQ(jb.Held(), 2u);
  jb.Push(149, numbered(149));
  EXPECT_EQ(jb.Held(), 3u);
  EXPECT_TRUE(jb.Primed());
  // 51 behind: a new stream.
  jb.Push(47, numbered(47));
  EXPECT_EQ(jb.Held(), 1u);
  EXPECT_FALSE(jb.Primed());
}

}  // namespace
}  // namespace holvane::media
