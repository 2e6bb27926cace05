// The voice engine's fixed numbers, each with the reason for its value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/context.h"

namespace holvane::media {

using namespace std::chrono_literals;

// One voice frame: 20 ms of 48 kHz mono sound, the unit of all voice code.
inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 1;
inline constexpr int kFrameMillis = 20;
inline constexpr size_t kFrameSamples = kSampleRate * kFrameMillis / 1000;
inline constexpr Duration kFrameTime = std::chrono::milliseconds(kFrameMillis);

// Signed 16-bit samples. Captured frames hold exactly kFrameSamples; a
// decoded frame holds at most that many.
using Frame = std::vector<int16_t>;

// Every device listens on this UDP port of its tunnel IPv4 address and
// sends to the same port of each peer's.
inline constexpr uint16_t kVoicePort = 45820;

// Datagram layout: RTP fixed header, 64-bit counter, sealed payload.
inline constexpr uint8_t kRtpVersion = 2;
inline constexpr uint8_t kVoicePayloadType = 111;  // a dynamic RTP type
inline constexpr size_t kRtpHeaderLen = 12;
inline constexpr size_t kCounterFieldLen = 8;
inline constexpr size_t kNonceSize = 12;  // BE32(ssrc) || BE64(counter)
inline constexpr size_t kTagSize = 16;    // Poly1305 tag
inline constexpr size_t kKeySize = 32;

// Accept a counter up to 63 below the highest one seen, so reordering in
// the network never costs audio while replays are refused.
inline constexpr uint64_t kReplayWindowSize = 64;

// Opus: 32 kbit/s is clear speech for one mono voice; 4000 bytes is the
// output size libopus recommends for one packet and the most it writes.
inline constexpr int kOpusBitrate = 32000;
inline constexpr size_t kOpusMaxPacket = 4000;

// The device's hand-over between audio threads and the engine: 8 frames
// (160 ms) of capture before frames are dropped, 200 ms of playback queued
// before received frames are dropped, so a stalled side never grows a delay.
inline constexpr size_t kCaptureQueueFrames = 8;
inline constexpr size_t kPlaybackMaxSamples = kSampleRate * 200 / 1000;

// Jitter buffer: hold 3 frames (60 ms) before playing a peer's stream; a
// number more than 50 frames (1 s) away from the stream means a new stream
// (the peer's engine restarted) rather than a late or early frame. When no
// datagram of a peer has come for one frame time (kFrameTime), its talk
// spurt has ended (or a datagram is late): what the buffer holds is played
// out on the frame clock, so the end of a sentence is heard at once rather
// than at the start of the next one.
inline constexpr int kDefaultJitterDepth = 3;
inline constexpr int kJitterResyncFrames = 50;

// A peer counts as speaking for half a second after its last frame.
inline constexpr Duration kSpeakingWindow = 500ms;

// Voice activity: -45 dBFS separates speech from room noise for a typical
// headset; 300 ms of hangover keeps word endings; a transmission starts
// with up to 5 frames, the one that opened it and the 80 ms before it, so
// the start of the first word is not cut.
inline constexpr double kDefaultVADThreshold = -45;
inline constexpr double kMinVADThreshold = -60;
inline constexpr double kMaxVADThreshold = -20;
inline constexpr Duration kDefaultVADHangover = 300ms;
inline constexpr Duration kMinVADHangover = 100ms;
inline constexpr Duration kMaxVADHangover = 2s;
inline constexpr size_t kPreRollFrames = 5;

// The level of an empty or silent frame.
inline constexpr double kSilenceDBFS = -120;

// One receive buffer for the engine's life. A sealed PCM frame is 1956
// bytes and a 20 ms Opus frame at 32 kbit/s about 100; a longer datagram is
// cut short and then fails to open.
inline constexpr size_t kRecvBufferSize = 2048;

}  // namespace holvane::media
