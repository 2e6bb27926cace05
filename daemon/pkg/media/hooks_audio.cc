// The build form with PortAudio and libopus.
#include "media/codec_opus.h"
#include "media/device_portaudio.h"
#include "media/hooks.h"

namespace holvane::media {

AudioHooks BuiltinAudioHooks() {
  return AudioHooks{
      [] { return Result<std::unique_ptr<Codec>>(std::make_unique<OpusCodec>()); },
      [](std::shared_ptr<FrameQueue> source, const AudioSelection& sel) -> Result<std::unique_ptr<Device>> {
        // A given source wins over sel: the selection is ignored, so a caller that feeds its own
        // frames needs no sound card.
        if (source) return NewNullDevice(std::move(source));
        // source is null here, so only sel is passed on.
        return NewPortAudioDevice(sel);
      },
      [] { return PortAudioListDevices(); },
  };
}

}  // namespace holvane::media
