// The sound card through PortAudio: one 48 kHz mono signed 16-bit capture
// stream and one playback stream, each with a callback into StreamBuffers.
// Only in the build with the audio libraries (HOLVANE_MEDIA_AUDIO).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "media/audio_buffers.h"
#include "media/device.h"

namespace holvane::media {

enum class DeviceKind { kCapture, kPlayback };

// The sound card as a Device, its hand-over buffers in view: what they
// hold and what they dropped.
class SoundCard : public Device {
 public:
  virtual const StreamBuffers& Buffers() const = 0;
};

// Opens the selected devices (the system default for an empty id, and for
// an id that names no present device). A failure names its step (audio
// context, capture device, playback device, capture start, playback start),
// carries the library's error as cause, and leaves nothing open.
Result<std::unique_ptr<SoundCard>> NewPortAudioDevice(const AudioSelection& sel);

// Capture and playback devices in the library's order; Supported false
// when the library cannot be initialised.
AudioDeviceList PortAudioListDevices();

}  // namespace holvane::media
