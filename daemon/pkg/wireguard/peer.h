// One peer of a device: its handshake, its session keys, where it is
// reached, the packets waiting for a session, its timers and its own send
// thread (so that a slow path to one peer never holds up the others).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "wireguard/bind.h"
#include "wireguard/cookie.h"
#include "wireguard/noise.h"
#include "wireguard/packet.h"
#include "wireguard/replay.h"
#include "wireguard/timers.h"

namespace holvane::wireguard {

class Device;

// A peer's key as log lines show it: the first 12 characters of its base64.
std::string ShortKey(const Key& k);

// The keys of one session.
struct Keypair {
  Key send{};
  Key receive{};
  std::atomic<uint64_t> sendNonce{0};
  // Touched only by the device's ordered receive thread.
  ReplayFilter replay;
  TimePoint created{};
  bool isInitiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  ~Keypair() {
    Wipe(send);
    Wipe(receive);
  }
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Device& device, const Key& publicKey);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const Key& PublicKey() const { return publicKey_; }

  // Lifecycle. Start when the device comes up; Stop when it goes down (keys
  // and waiting packets are dropped, timers stop, and a timer expiry under
  // way is waited for, so nothing of the peer runs after it returns);
  // Shutdown once, when the peer leaves the device (also ends its send
  // thread). Neither may be called holding a lock that an expiry takes.
  void Start();
  void Stop();
  void Shutdown();
  bool Running() const { return running_.load(std::memory_order_acquire); }

  // --- Sending (send.cc) ---
  // Takes ownership of outgoing packets and queues them for a session.
  void StagePackets(Element* const* elems, size_t n);
  // Encrypts and sends what waits, or starts a handshake when there is no usable session.
  void SendStagedPackets();
  void SendKeepalive();
  // Our port or address changed: a keepalive on a usable session makes the
  // peer roam to where we are now. Nothing without one.
  void AnnounceEndpoint();
  void SendHandshakeInitiation(bool isRetry);
  void SendHandshakeResponse();
  // Queues a ready message (a handshake message) for the send thread.
  void SendRaw(ByteView msg);

  // --- Sessions (peer.cc) ---
  // Installs the keys of the handshake that just finished: the answer we
  // gave (kResponseCreated) or the answer we took (kResponseConsumed), to
  // our crossed initiation too.
  void BeginSymmetricSession(Handshake::State finished);
  // Key confirmation: true when `kp` was the responder's next keypair and is now current.
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp);
  void ZeroAndFlushAll();
  // Makes the sessions unusable for sending, so the next packet starts a handshake.
  void ExpireCurrentKeypairs();
  // Both handshakes in progress and their indices forgotten. handshakeMu held.
  void ForgetHandshakesLocked();
  // The handshake's own lock and state (the device's noise code uses them).
  std::mutex handshakeMu;
  Handshake handshake;
  // Our initiation that crossed one of the peer's: when both devices
  // initiate at once, each takes the other's initiation into `handshake`
  // and answers it, and its own moves here, with its index, so that the
  // peer's answer to it still completes a session. Without it each answer
  // finds its initiation gone, neither device has a session to send on,
  // and two devices that keep sending to each other initiate at once
  // again when the rate limit lets them, 5 s later, on and on.
  Handshake crossedInitiation;
  TimePoint lastInitiationConsumption{};
  TimePoint lastSentHandshake{};

  // --- Endpoint (peer.cc) ---
  EndpointPtr GetEndpoint() const;
  void SetEndpoint(EndpointPtr ep);
  // Roaming: the source of the last authenticated packet becomes the endpoint.
  void SetEndpointFromPacket(const EndpointPtr& ep);

  // --- Timer events (timers.cc) ---
  void TimersDataSent();
  void TimersDataReceived();
  void TimersAnyAuthenticatedPacketSent();
  void TimersAnyAuthenticatedPacketReceived();
  void TimersHandshakeInitiated();
  void TimersHandshakeComplete();
  void TimersSessionDerived();
  void TimersAnyAuthenticatedPacketTraversal();
  void KeepKeyFreshSending();
  void KeepKeyFreshReceiving();

  // --- Configuration and statistics ---
  void SetPersistentKeepalive(uint16_t seconds) { keepaliveInterval_.store(seconds); }
  uint16_t PersistentKeepalive() const { return keepaliveInterval_.load(); }
  std::atomic<uint64_t> txBytes{0};
  std::atomic<uint64_t> rxBytes{0};
  // Wall time of the last completed handshake, in nanoseconds since 1970; 0: never.
  std::atomic<int64_t> lastHandshakeNanos{0};
  CookieGenerator cookieGenerator;

 private:
  // Sending (send.cc). The current keypair while it may still send (not
  // too old, counters left), else null.
  std::shared_ptr<Keypair> sendingKeypair() const;
  // With stagedMu_ held: the next staged packets, each
  // numbered with the next counter of `kp`, as one batch (null when none
  // got a counter; `keysUsedUp` is set when the counters ran out), and the
  // hand-over of a filled batch to the send queue and the crypto workers.
  Batch* fillBatchLocked(const std::shared_ptr<Keypair>& kp, bool& keysUsedUp);
  void queueBatchLocked(Batch* b);
  void flushStaged();
  void senderLoop();
  void freeBatch(Batch* b);

  void discardLocked(std::shared_ptr<Keypair>& kp);  // keypairsMu_ held

  // Timers (timers.cc).
  bool timersActive() const;
  Duration jitter();
  void expiredRetransmitHandshake();
  void expiredSendKeepalive();
  void expiredNewHandshake();
  void expiredZeroKeyMaterial();
  void expiredPersistentKeepalive();

  Device& device_;
  const Key publicKey_;
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> keepaliveInterval_{0};

  mutable std::mutex keypairsMu_;
  std::shared_ptr<Keypair> previous_, current_, next_;
  std::atomic<Keypair*> nextRaw_{nullptr};  // lets the receive path skip the lock

  mutable std::mutex endpointMu_;
  EndpointPtr endpoint_;
  std::atomic<const Endpoint*> endpointRaw_{nullptr};

  std::mutex stagedMu_;
  Element* staged_[kMaxStagedPackets] = {};
  size_t stagedHead_ = 0, stagedCount_ = 0;

  // Timer state, guarded by timerMu_.
  std::mutex timerMu_;
  int handshakeAttempts_ = 0;
  bool needAnotherKeepalive_ = false;
  bool sentLastMinuteHandshake_ = false;
  std::unique_ptr<Timer> retransmitHandshake_, sendKeepalive_, newHandshake_, zeroKeyMaterial_, persistentKeepalive_;

  RingQueue<Batch*> sendQueue_;
  std::thread sender_;
};

}  // namespace holvane::wireguard
