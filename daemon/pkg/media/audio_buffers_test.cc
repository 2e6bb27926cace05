/*
 * Checks the buffering rules from a single thread: how callbacks are cut into frames, what a full
 * queue drops, and how playback fills and empties. Each test builds its own StreamBuffers and
 * feeds it samples of known value, so a value read back shows where it came from.
 */
#include "media/audio_buffers.h"

#include <gtest/gtest.h>

#include <numeric>

namespace holvane::media {
namespace {

std::vector<int16_t> counting(size_t n, int16_t from = 1) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(StreamBuffers, CaptureCallbacksOfAnySizeBecomeWholeFrames) {
  StreamBuffers b;
  auto half = counting(480);
  b.OnCapture(half.data(), half.size());
  EXPECT_EQ(b.Out()->Size(), 0u);
  b.OnCapture(half.data(), half.size());
  ASSERT_EQ(b.Out()->Size(), 1u);
  auto f = b.Out()->TryPop().value();
  ASSERT_EQ(f.size(), kFrameSamples);
  EXPECT_EQ(f[0], 1);
  EXPECT_EQ(f[480], 1);  // the second callback's first sample

  // The first frame left nothing pending, so 1000 samples give one frame of 960 and leave 40.
  auto big = counting(1000);
  b.OnCapture(big.data(), big.size());
  ASSERT_EQ(b.Out()->Size(), 1u);
  EXPECT_EQ(b.PendingCapture(), 40u);
  EXPECT_EQ(b.Out()->TryPop().value()[959], 960);
}

TEST(StreamBuffers, FullCaptureQueueDropsNewFrames) {
  StreamBuffers b;
  for (int16_t i = 0; i < 12; i++) {
    std::vector<int16_t> frame(kFrameSamples, i);
    b.OnCapture(frame.data(), frame.size());
  }
  ASSERT_EQ(b.Out()->Size(), 8u);
  EXPECT_EQ(b.DroppedCapture(), 4u);
  // Values 0 to 7 survive: frames 8 to 11 found the queue full and were lost, while the older ones
  // kept their place.
  for (int16_t i = 0; i < 8; i++) EXPECT_EQ(b.Out()->TryPop().value()[0], i);

  // Once closed, frames are no longer offered, so none is dropped either.
  b.Close();
  std::vector<int16_t> frame(kFrameSamples, 1);
  b.OnCapture(frame.data(), frame.size());
  EXPECT_EQ(b.Out()->Size(), 0u);
  EXPECT_EQ(b.DroppedCapture(), 4u);
  EXPECT_EQ(b.DroppedPlayback(), 0u);
}

TEST(StreamBuffers, PlaybackQueueRules) {
  StreamBuffers b;
  std::vector<int16_t> out(100, 7);
  b.OnPlayback(out.data(), out.size());
  EXPECT_EQ(out, std::vector<int16_t>(100, 0)) << "an empty queue plays zeros";

  // 9599 queued: a whole frame is still appended.
  const auto frame = counting(kFrameSamples);
  for (int i = 0; i < 10; i++) b.Playback(frame);
  ASSERT_EQ(b.QueuedPlayback(), 9600u);
  // Taking one sample is enough to go from 9600, where a frame is refused, to 9599, where one is
  // accepted whole.
  std::vector<int16_t> one(1);
  b.OnPlayback(one.data(), 1);
  EXPECT_EQ(one[0], 1);
  EXPECT_EQ(b.QueuedPlayback(), 9599u);
  b.Playback(frame);
  EXPECT_EQ(b.QueuedPlayback(), 10559u);
  EXPECT_EQ(b.DroppedPlayback(), 0u);
  b.Playback(frame);
  EXPECT_EQ(b.QueuedPlayback(), 10559u) << "at 9600 or more queued, a frame is dropped";
  EXPECT_EQ(b.DroppedPlayback(), 1u);
  EXPECT_EQ(b.DroppedCapture(), 0u);

  // Samples come out in order across the ring's end, then zeros.
  std::vector<int16_t> all(10600);
  b.OnPlayback(all.data(), all.size());
  // Sample 1 was already played, so everything sits one index lower: the first frame ends at 958,
  // the last of the 10559 samples is at 10558, and 41 zeros follow.
  EXPECT_EQ(all[0], 2);
  EXPECT_EQ(all[958], 960);
  EXPECT_EQ(all[959], 1);
  EXPECT_EQ(all[10558], 960);
  EXPECT_EQ(all[10559], 0);
  EXPECT_EQ(b.QueuedPlayback(), 0u);
}

}  // namespace
}  // namespace holvane::media
