// Codecs: a frame of 960 samples into a payload and back. One encoder
// serves a whole session; one decoder is made per peer. Encoders and
// decoders are not safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "media/constants.h"

namespace holvane::media {

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Result<std::vector<uint8_t>> Encode(std::span<const int16_t> frame) = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual Result<Frame> Decode(std::span<const uint8_t> payload) = 0;
};

class Codec {
 public:
  virtual ~Codec() = default;
  virtual std::string Name() const = 0;
  virtual Result<std::unique_ptr<Decoder>> NewDecoder() = 0;
  virtual Result<std::unique_ptr<Encoder>> NewEncoder() = 0;
};

// Uncompressed: each sample as 2 little-endian bytes, 1920 bytes a frame.
// The codec of the build without libopus.
class PCMCodec final : public Codec {
 public:
  std::string Name() const override { return "pcm"; }
  Result<std::unique_ptr<Decoder>> NewDecoder() override;
  Result<std::unique_ptr<Encoder>> NewEncoder() override;
};

}  // namespace holvane::media
