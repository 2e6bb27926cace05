// The Opus codec of the shipped daemon (libopus): 48 kHz mono, the VoIP
// application, 32 kbit/s; everything else at the library's defaults.
// Only in the build with the audio libraries (HOLVANE_MEDIA_AUDIO).
#pragma once

#include "media/codec.h"

namespace holvane::media {

class OpusCodec final : public Codec {
 public:
  std::string Name() const override { return "opus"; }
  Result<std::unique_ptr<Decoder>> NewDecoder() override;
  Result<std::unique_ptr<Encoder>> NewEncoder() override;
};

}  // namespace holvane::media
