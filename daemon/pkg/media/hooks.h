// The three replaceable functions through which the engine reaches its
// codec and its audio device, so that one engine runs in both build forms:
//
//                      without the audio libraries   with PortAudio and libopus
//   NewDefaultCodec    the PCM codec                 the Opus codec
//   NewDevice          a null device                 a null device over a given
//                                                    capture source, else the
//                                                    sound card (PortAudio)
//   ListAudioDevices   none, none, not supported     PortAudio's devices
//
// The build form's functions are in place before anything runs. Tests put
// their own in place with SetAudioHooks (a recording device, for example)
// and restore the previous ones afterwards.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "media/codec.h"
#include "media/device.h"

namespace holvane::media {

// True in the build with PortAudio and libopus.
#if HOLVANE_MEDIA_AUDIO
inline constexpr bool kAudioLibraries = true;
#else
inline constexpr bool kAudioLibraries = false;
#endif

struct AudioHooks {
  std::function<Result<std::unique_ptr<Codec>>()> NewDefaultCodec;
  std::function<Result<std::unique_ptr<Device>>(std::shared_ptr<FrameQueue> captureSource, const AudioSelection&)>
      NewDevice;
  std::function<AudioDeviceList()> ListAudioDevices;
};

// This build form's three functions.
AudioHooks BuiltinAudioHooks();

// The functions in place now.
AudioHooks CurrentAudioHooks();

// Puts `hooks` in place and returns the ones it replaced. An empty member
// keeps the build form's function.
AudioHooks SetAudioHooks(AudioHooks hooks);

}  // namespace holvane::media
