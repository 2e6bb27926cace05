/*
 * Carries samples unchanged as little-endian bytes, whatever the machine's own byte order, and
 * refuses input that is not exactly one frame long. PCMCodec hands out a new PCMStream for either
 * direction.
 */
#include "media/codec.h"

namespace holvane::media {

namespace {

constexpr size_t kPCMFrameBytes = kFrameSamples * 2;

// Holds no state, so one type serves as encoder and decoder.
class PCMStream final : public Encoder, public Decoder {
 public:
  Result<std::vector<uint8_t>> Encode(std::span<const int16_t> frame) override {
    if (frame.size() != kFrameSamples) return Failf("pcm encode: got {} samples, want {}", frame.size(), kFrameSamples);
    std::vector<uint8_t> out(kPCMFrameBytes);
    for (size_t i = 0; i < frame.size(); i++) {
      // Shifting the unsigned form keeps the bit pattern: -32768 becomes 0x8000 and is written as
      // 0x00, 0x80.
      const auto u = static_cast<uint16_t>(frame[i]);
      out[2 * i] = static_cast<uint8_t>(u);
      out[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
    return out;
  }

  Result<Frame> Decode(std::span<const uint8_t> payload) override {
    if (payload.size() != kPCMFrameBytes)
      return Failf("pcm decode: got {} bytes, want {}", payload.size(), kPCMFrameBytes);
    Frame out(kFrameSamples);
    for (size_t i = 0; i < out.size(); i++) {
      // The high byte goes back on top and the last cast restores the sign: 0x00, 0x80 gives
      // 0x8000, which is -32768.
      out[i] = static_cast<int16_t>(static_cast<uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8)));
    }
    return out;
  }
};

}  // namespace

Result<std::unique_ptr<Decoder>> PCMCodec::NewDecoder() { return std::make_unique<PCMStream>(); }
Result<std::unique_ptr<Encoder>> PCMCodec::NewEncoder() { return std::make_unique<PCMStream>(); }

}  // namespace holvane::media
