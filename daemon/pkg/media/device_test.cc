/*
 * Checks the text forms of device ids and names, the device that delivers silence or a given
 * source, and the listing in a build without audio libraries. The text cases only compare return
 * values, while the silent device is taken through pops, a repeated close and a last timed wait.
 */
#include "media/device.h"

#include <gtest/gtest.h>

#include "media/device_id.h"
#include "media/hooks.h"

namespace holvane::media {
namespace {

using namespace std::chrono_literals;

TEST(DeviceID, TextForm) {
  struct Case {
    const char* name;
    std::vector<uint8_t> id;
    std::string want;
  };
  std::vector<uint8_t> trailing(256, 0);
  // Only the run of zeros at the end is dropped: the zero between AB and 01 stays, so 256 bytes
  // give six digits.
  trailing[0] = 0xAB;
  trailing[1] = 0x00;
  trailing[2] = 0x01;
  const Case cases[] = {
      {"trailing zeros left out", trailing, "ab0001"},
      {"all zero", std::vector<uint8_t>(256, 0), "00"},
      {"full length", std::vector<uint8_t>(256, 0xff), std::string(512, 'f')},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceIDText(c.id), c.want) << c.name;

  // Host API and name, a zero byte between them; stable for the same pair.
  EXPECT_EQ(DeviceIDText(DeviceIDFor("ALSA", "pulse")), "414c53410070756c7365");
  // Four bytes of "ALSA", the zero byte and 251 of the 300 x's fill 256 bytes, hence 512 digits.
  EXPECT_EQ(DeviceIDText(DeviceIDFor("ALSA", std::string(300, 'x'))).size(), 512u);
}

TEST(DeviceID, NamesAreCutAtZeroAnd256BytesWithoutSplittingCharacters) {
  // The length 12 is given because a view made from the bare literal would already end at the zero
  // byte.
  EXPECT_EQ(DeviceNameText(std::string_view("Headset\0junk", 12)), "Headset");
  EXPECT_EQ(DeviceNameText(std::string(300, 'a')), std::string(256, 'a'));
  // "é" is two bytes; a cut at 256 would fall inside the last one.
  std::string name = std::string(255, 'a') + "\xc3\xa9" + "b";
  // Byte 256 is the first half of the two-byte character, so the cut moves back to 255.
  EXPECT_EQ(DeviceNameText(name), std::string(255, 'a'));
}

TEST(NullDevice, SilentFramesUntilClosed) {
  auto dev = NewNullDevice(nullptr);
  auto q = dev->Capture();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  for (int i = 0; i < 3; i++) {
    auto f = q->Pop(ctx);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(*f, Frame(kFrameSamples, 0));
  }
  dev->Playback(Frame(kFrameSamples, 5));  // discarded
  ASSERT_TRUE(dev->Close().has_value());
  ASSERT_TRUE(dev->Close().has_value());
  // Frames queued before Close may still be there; they are emptied so that the timed wait sees
  // only later ones.
  while (q->TryPop()) {
  }
  EXPECT_FALSE(q->PopUntil(ctx, std::chrono::steady_clock::now() + 100ms).has_value()) << "no frames after Close";
  cancel();
}

TEST(NullDevice, HandsOutTheGivenSource) {
  auto src = std::make_shared<FrameQueue>(4);
  auto dev = NewNullDevice(src);
  EXPECT_EQ(dev->Capture(), src);
  EXPECT_TRUE(dev->Close().has_value());
}

// The build with the audio libraries lists through PortAudio (portaudio_test.cc).
#if !HOLVANE_MEDIA_AUDIO
TEST(AudioHooks, NoListingWithoutTheAudioLibraries) {
  auto list = AudioDevices();
  EXPECT_FALSE(list.Supported);
  EXPECT_TRUE(list.Capture.empty());
  EXPECT_TRUE(list.Playback.empty());
}
#endif

}  // namespace
}  // namespace holvane::media
