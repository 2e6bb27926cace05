// The voice engine: one voice session of the daemon.
//
// It captures frames from the chosen input, decides frame by frame whether
// to transmit (mute, push-to-talk, voice activity or open microphone),
// encodes each frame once, seals it for every peer under that pair's key
// and sends it to port 45820 of the peer's tunnel IPv4 address. It reads
// the peers' datagrams on its own tunnel address, authenticates and
// decodes them, puts them in order in one jitter buffer per peer and plays
// them unless deafened; when a peer goes quiet, what its jitter buffer
// still holds is played out on the frame clock (the playout task). It
// never calls back into the daemon.
//
// How the daemon drives it:
//   auto engine = media::Start(cfg);    // binds the socket, opens the devices
//   engine->UpdatePeers(peers);         // right after, and whenever the peer set may change
//   engine->SetMute(true); ...          // setters and Status: any time, any thread
//   engine->Stop();                     // once at the end; a second call does no harm
//   media::AudioDevices();              // device listing (device.h); Supported false
//                                       // means "audio devices unavailable"
// cfg.VPN4 and PeerInfo::VPN4 are IpAddr values (the tunnel address text
// read with IpAddr::Parse(text).value_or(IpAddr()), so that a missing or bad
// text gives the invalid address); a peer without an IPv4 address gets no
// frames.
// A stopped engine is not started again: the caller starts a new one.
// Setters and Status stay safe on an engine that another thread is
// stopping or has stopped (hold the shared_ptr). Stop returns promptly
// also with no traffic: the receive task waits in poll() beside the
// engine's cancellation descriptor.
//
// One mutex guards all of the engine's state; it is never held across a
// socket call or a device call. A second one, taken before it, only keeps
// the order of the frames played by the receive and playout tasks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "base/task_group.h"
#include "media/codec.h"
#include "media/device.h"
#include "media/jitter.h"
#include "media/sealer.h"
#include "media/udp.h"
#include "media/vad.h"
#include "wg/keypair.h"

namespace holvane::media {

struct Config {
  wg::Key SelfKey{};                          // the device's private key
  IpAddr VPN4;                                // the device's tunnel IPv4 address; the engine listens on it
  std::string NetworkID;                      // only reported back in Status
  std::shared_ptr<PacketConn> Conn;           // used instead of binding; the daemon passes none
  std::shared_ptr<FrameQueue> CaptureSource;  // captured from instead of a sound card; the daemon passes none
  AudioSelection Devices;                     // capture and playback ids, empty for the defaults
  media::InputMode InputMode;                 // empty: "open_mic"
  double VADThreshold = 0;                    // dBFS; exactly 0: -45
  Duration VADHangover{0};                    // 0: 300 ms
  // Time for voice activity, the speaking window and the frame clock that
  // plays out a quiet peer's buffer; none: the real clock.
  // Counters never come from it (see CounterStartNow).
  Clock* TimeSource = nullptr;
};

struct PeerInfo {
  wg::Key PublicKey{};
  IpAddr VPN4;  // invalid when the peer has no tunnel IPv4 address
};

struct Participant {
  wg::Key PublicKey{};
  bool Speaking = false;   // a frame arrived within the last 500 ms
  uint64_t PacketsRx = 0;  // datagrams from its address that opened and decoded
  uint64_t PacketsTx = 0;  // datagrams to it that the socket accepted
  double LossPercent = 0;  // sequence numbers whose turn came without a frame
  bool Secure = false;     // both sealer and opener made
};

struct Status {
  bool Muted = false;
  bool Deafened = false;
  std::string NetworkID;
  std::string Codec;                      // "opus" in the shipped daemon
  std::vector<Participant> Participants;  // in no particular order
  media::InputMode InputMode;
  bool LocalSpeaking = false;
  bool Transmitting = false;
};

class Engine;

// Starts an engine: codec and encoder, socket (cfg.Conn, or bound on
// cfg.VPN4 port 45820), device, then the send and receive tasks. The first
// failure is returned unchanged; after a device failure the socket is closed.
Result<std::shared_ptr<Engine>> Start(Config cfg);

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Ends both tasks, closes the socket and the device. Idempotent.
  void Stop();

  // Makes the peer set equal to `peers`. A kept peer keeps its keys,
  // counters, replay window, decoder and jitter buffer (a new address only
  // moves its mapping); a removed peer that is listed again starts afresh.
  void UpdatePeers(const std::vector<PeerInfo>& peers);

  // Mute also ends a transmission at once and forgets the pre-roll, so
  // sound captured while muted is never sent.
  void SetMute(bool muted);
  void SetDeafen(bool deafened);
  // An unknown mode becomes "voice_activity"; a threshold outside
  // [-60, -20] dBFS becomes -45; a hangover outside [100 ms, 2 s] becomes
  // 300 ms. Ends a transmission and empties the pre-roll.
  void SetInputMode(const media::InputMode& mode, double thresholdDBFS, Duration hangover);
  // Releasing the key in push-to-talk mode ends a transmission at once.
  void SetPushToTalk(bool pressed);

  media::Status Status();

 private:
  struct PeerState {
    PeerInfo info;
    std::optional<Sealer> sealer;
    std::optional<Opener> opener;
    std::unique_ptr<Decoder> decoder;
    JitterBuffer jitter{kDefaultJitterDepth};
    uint64_t txPackets = 0;
    uint64_t rxPackets = 0;
    std::optional<TimePoint> lastRx;
    // Steady time at which the next held frame is played out unless a
    // datagram comes first; unset while the buffer holds nothing.
    std::optional<TimePoint> drainAt;
    bool secure = false;
  };

  friend Result<std::shared_ptr<Engine>> Start(Config cfg);
  Engine(Config cfg, std::unique_ptr<Codec> codec, std::unique_ptr<Encoder> enc, std::unique_ptr<Device> dev,
         std::shared_ptr<PacketConn> conn, uint32_t ssrc);

  std::shared_ptr<PeerState> newPeerLocked(const PeerInfo& p);
  void unmapLocked(const IpAddr& addr, const PeerState* st);

  void sendLoop();
  void recvLoop();
  void broadcast(const Frame& frame);
  void handleDatagram(std::span<const uint8_t> datagram, const IpAddr& from);
  void playoutLoop();
  // With mu_ held: the earliest time a quiet peer's next frame is due, and
  // the frames due by `now` (each peer's drain time moves one frame on).
  std::optional<TimePoint> nextDrainLocked() const;
  std::vector<Frame> drainDueLocked(TimePoint now);

  const Config cfg_;
  Clock& clock_;
  const std::unique_ptr<Codec> codec_;
  const std::unique_ptr<Encoder> enc_;
  const std::unique_ptr<Device> dev_;
  const std::shared_ptr<PacketConn> conn_;
  const uint32_t ssrc_;
  const std::pair<Context, CancelFunc> life_;  // ends both tasks
  TaskGroup tasks_;

  // Keeps the frames handed to the device in the order they leave the
  // jitter buffers: whoever takes a frame out (the receive or the playout
  // task) holds it, before mu_, until the frame has been played.
  std::mutex playoutMu_;

  std::mutex stopMu_;
  bool stopped_ = false;

  std::mutex mu_;           // everything below
  CancelFunc playoutWake_;  // ends the playout task's sleep: a drain time was set
  std::map<wg::Key, std::shared_ptr<PeerState>> peers_;
  std::map<IpAddr, std::shared_ptr<PeerState>> byAddr_;
  bool deafened_ = false;
  TransmitGate gate_;
  uint16_t seq_ = 0;
  uint32_t ts_ = 0;
};

}  // namespace holvane::media
