/*
 * Puts libopus encoder and decoder states behind the Encoder and Decoder interfaces. OpusCodec
 * creates a state and hands it to a wrapper object that destroys it in the end; the wrapper turns
 * a negative return code into an Error with the library's text. Both kinds of state carry over
 * from one frame to the next, so the frames of a stream must go through the same object in order.
 */
#include "media/codec_opus.h"

#include <opus.h>

namespace holvane::media {

namespace {

// The library's own error text.
Error opusError(int code) { return Error(opus_strerror(code)); }

class OpusEncoderImpl final : public Encoder {
 public:
  explicit OpusEncoderImpl(OpusEncoder* enc) : enc_(enc), buf_(kOpusMaxPacket) {}
  ~OpusEncoderImpl() override { opus_encoder_destroy(enc_); }

  Result<std::vector<uint8_t>> Encode(std::span<const int16_t> frame) override {
    // libopus also takes other lengths, such as 480 samples (10 ms), so the one-frame rule has to
    // be enforced here.
    if (frame.size() != kFrameSamples)
      return Failf("opus encode: got {} samples, want {}", frame.size(), kFrameSamples);
    const opus_int32 n = opus_encode(enc_, frame.data(), static_cast<int>(frame.size()), buf_.data(),
                                     static_cast<opus_int32>(buf_.size()));
    if (n < 0) return Fail(opusError(n));
    return std::vector<uint8_t>(buf_.begin(), buf_.begin() + n);
  }

 private:
  OpusEncoder* enc_;
  std::vector<uint8_t> buf_;  // reused for every frame; only the bytes written are copied out
};

class OpusDecoderImpl final : public Decoder {
 public:
  explicit OpusDecoderImpl(OpusDecoder* dec) : dec_(dec) {}
  ~OpusDecoderImpl() override { opus_decoder_destroy(dec_); }

  Result<Frame> Decode(std::span<const uint8_t> payload) override {
    // The room given is one frame: a packet that decodes to more is an error, and a 10 ms packet
    // gives 480 samples, to which out is then cut.
    Frame out(kFrameSamples);
    const int n = opus_decode(dec_, payload.data(), static_cast<opus_int32>(payload.size()), out.data(),
                              static_cast<int>(out.size()), 0);
    if (n < 0) return Fail(opusError(n));
    out.resize(static_cast<size_t>(n));
    return out;
  }

 private:
  OpusDecoder* dec_;
};

}  // namespace

Result<std::unique_ptr<Encoder>> OpusCodec::NewEncoder() {
  int err = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK || enc == nullptr) {
    Error cause = opusError(err);
    return Fail(Error::WithCause("opus encoder: " + cause.Text(), cause));
  }
  // impl owns enc from here on, so the early return below also destroys it when the bitrate is
  // refused.
  auto impl = std::make_unique<OpusEncoderImpl>(enc);
  if (int r = opus_encoder_ctl(enc, OPUS_SET_BITRATE(kOpusBitrate)); r != OPUS_OK) {
    Error cause = opusError(r);
    return Fail(Error::WithCause("opus bitrate: " + cause.Text(), cause));
  }
  return std::unique_ptr<Encoder>(std::move(impl));
}

Result<std::unique_ptr<Decoder>> OpusCodec::NewDecoder() {
  int err = OPUS_OK;
  OpusDecoder* dec = opus_decoder_create(kSampleRate, kChannels, &err);
  if (err != OPUS_OK || dec == nullptr) {
    Error cause = opusError(err);
    return Fail(Error::WithCause("opus decoder: " + cause.Text(), cause));
  }
  return std::unique_ptr<Decoder>(std::make_unique<OpusDecoderImpl>(dec));
}

}  // namespace holvane::media
