/*
 * Checks the codecs through encode and decode: PCM must return the samples exactly, Opus only a
 * tone of about the same level in small packets. The Opus test is compiled only with the audio
 * libraries, and the default codec's expected name follows kAudioLibraries.
 */
#include "media/codec.h"

#include <gtest/gtest.h>

#include <cmath>

#include "media/hooks.h"
#include "media/level.h"
#if HOLVANE_MEDIA_AUDIO
#include "media/codec_opus.h"
#endif

namespace holvane::media {
namespace {

// offset is the index of the frame's first sample in a running tone. 440 Hz makes 8.8 cycles in 20
// ms, so without it the wave would jump at each frame boundary.
Frame tone(double hz, double amplitude, size_t offset = 0) {
  Frame f(kFrameSamples);
  for (size_t i = 0; i < f.size(); i++) {
    f[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(offset + i) / kSampleRate));
  }
  return f;
}

TEST(PCMCodec, RoundTripAndLengths) {
  PCMCodec codec;
  EXPECT_EQ(codec.Name(), "pcm");
  auto enc = codec.NewEncoder().value();
  auto dec = codec.NewDecoder().value();
  Frame f = tone(440, 30000);
  // The tone stays within 30000, so the two ends of the 16-bit range are put in by hand.
  f[0] = -32768;
  f[1] = 32767;
  auto payload = enc->Encode(f).value();
  ASSERT_EQ(payload.size(), 1920u);
  EXPECT_EQ(payload[0], 0x00);  // -32768 little-endian
  EXPECT_EQ(payload[1], 0x80);
  EXPECT_EQ(dec->Decode(payload).value(), f);

  EXPECT_EQ(enc->Encode(Frame(959)).error().Text(), "pcm encode: got 959 samples, want 960");
  EXPECT_EQ(dec->Decode(std::vector<uint8_t>(1919)).error().Text(), "pcm decode: got 1919 bytes, want 1920");
}

TEST(DefaultCodec, FollowsTheBuildForm) {
  auto codec = BuiltinAudioHooks().NewDefaultCodec().value();
  EXPECT_EQ(codec->Name(), kAudioLibraries ? "opus" : "pcm");
}

#if HOLVANE_MEDIA_AUDIO
TEST(OpusCodec, EncodesSpeechSizedPacketsAndDecodesThem) {
  OpusCodec codec;
  EXPECT_EQ(codec.Name(), "opus");
  auto enc = codec.NewEncoder().value();
  auto dec = codec.NewDecoder().value();
  double level = -120;
  size_t most = 0;
  for (size_t i = 0; i < 50; i++) {
    auto payload = enc->Encode(tone(440, 12000, i * kFrameSamples)).value();
    most = std::max(most, payload.size());
    auto out = dec->Decode(payload).value();
    ASSERT_EQ(out.size(), kFrameSamples);
    // Overwritten on each pass, so only the 50th frame is compared, once the codec has run for
    // nearly a second.
    level = PcmDBFS(out);
  }
  // 32 kbit/s is 80 bytes a frame on average; the decoded tone keeps its level.
  EXPECT_LT(most, 400u);
  EXPECT_NEAR(level, PcmDBFS(tone(440, 12000)), 3);

  EXPECT_EQ(enc->Encode(Frame(480)).error().Text(), "opus encode: got 480 samples, want 960");
  EXPECT_FALSE(dec->Decode(std::vector<uint8_t>{0xff, 0xff, 0xff}).has_value());
}
#endif

}  // namespace
}  // namespace holvane::media
