// The build form without the audio libraries: the PCM codec, the silent
// null device, and no device listing.
#include "media/hooks.h"

namespace holvane::media {

AudioHooks BuiltinAudioHooks() {
  return AudioHooks{
      [] { return Result<std::unique_ptr<Codec>>(std::make_unique<PCMCodec>()); },
      [](std::shared_ptr<FrameQueue> source, const AudioSelection&) -> Result<std::unique_ptr<Device>> {
        return NewNullDevice(std::move(source));
      },
      [] { return AudioDeviceList{}; },
  };
}

}  // namespace holvane::media
