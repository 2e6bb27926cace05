#include "wireguard/peer.h"

#include "base/encoding.h"
#include "wireguard/device.h"

namespace holvane::wireguard {

std::string ShortKey(const Key& k) { return Base64Encode(k).substr(0, 12); }

Peer::Peer(Device& device, const Key& publicKey)
    : cookieGenerator(device.clock()), device_(device), publicKey_(publicKey), sendQueue_(kPeerSendQueueSize) {
  cookieGenerator.Init(publicKey);
  handshake.remoteStatic = publicKey;
  lastSentHandshake = device.clock().Now() - kRekeyTimeout - std::chrono::seconds(1);
  lastInitiationConsumption = device.clock().Now() - std::chrono::hours(1);
  // Timer callbacks hold the peer weakly: a peer whose last reference has
  // gone does not fire. `this` stays valid while one runs, since destroying
  // a timer waits for its expiry under way; and the reference taken keeps
  // the peer whole if that expiry drops the last other one.
  auto make = [this](void (Peer::*fn)()) {
    return std::make_unique<Timer>(device_.timers(), [this, fn] {
      auto self = weak_from_this().lock();
      if (self && self->Running()) (self.get()->*fn)();
    });
  };
  retransmitHandshake_ = make(&Peer::expiredRetransmitHandshake);
  sendKeepalive_ = make(&Peer::expiredSendKeepalive);
  newHandshake_ = make(&Peer::expiredNewHandshake);
  zeroKeyMaterial_ = make(&Peer::expiredZeroKeyMaterial);
  persistentKeepalive_ = make(&Peer::expiredPersistentKeepalive);
  sender_ = std::thread([this] { senderLoop(); });
}

Peer::~Peer() {
  Shutdown();
  flushStaged();
}

void Peer::Start() {
  if (running_.exchange(true)) return;
  std::lock_guard lk(timerMu_);
  handshakeAttempts_ = 0;
  needAnotherKeepalive_ = false;
  sentLastMinuteHandshake_ = false;
}

void Peer::Stop() {
  if (!running_.exchange(false)) return;
  // An expiry under way finishes before the keys go (one stopped from
  // within an expiry, on the timer thread, finds it stopped on return).
  for (Timer* t : {retransmitHandshake_.get(), sendKeepalive_.get(), newHandshake_.get(), zeroKeyMaterial_.get(),
                   persistentKeepalive_.get()}) {
    t->Cancel();
  }
  ZeroAndFlushAll();
}

void Peer::Shutdown() {
  Stop();
  sendQueue_.Close();
  if (sender_.joinable()) sender_.join();
}

// ---------------------------------------------------------------- sessions

void Peer::discardLocked(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  device_.DeleteIndex(kp->localIndex);
  kp.reset();
}

void Peer::BeginSymmetricSession(Handshake::State finished) {
  SessionKeys keys;
  {
    std::lock_guard hl(handshakeMu);
    // Only an initiation of ours crosses, so only an answer taken can have
    // finished there; another handshake worker may meanwhile have finished
    // the other kind in `handshake`.
    Handshake& hs = handshake.state == finished ? handshake : crossedInitiation;
    if (hs.state != finished) return;
    auto k = DeriveSession(hs);
    if (!k) return;
    keys = *k;
  }
  auto kp = std::make_shared<Keypair>();
  kp->send = keys.send;
  kp->receive = keys.receive;
  kp->created = device_.clock().Now();
  kp->isInitiator = keys.isInitiator;
  kp->localIndex = keys.localIndex;
  kp->remoteIndex = keys.remoteIndex;
  Wipe(keys.send);
  Wipe(keys.receive);
  device_.SetIndexKeypair(kp->localIndex, kp);

  std::lock_guard lk(keypairsMu_);
  if (kp->isInitiator) {
    discardLocked(previous_);
    if (next_) {
      previous_ = std::move(next_);
      next_.reset();
      discardLocked(current_);
    } else {
      previous_ = std::move(current_);
    }
    current_ = kp;
  } else {
    discardLocked(next_);
    discardLocked(previous_);
    next_ = kp;
  }
  nextRaw_.store(next_.get(), std::memory_order_release);
}

bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp) {
  if (nextRaw_.load(std::memory_order_acquire) != kp.get()) return false;
  std::lock_guard lk(keypairsMu_);
  if (next_ != kp) return false;
  discardLocked(previous_);
  previous_ = std::move(current_);
  current_ = std::move(next_);
  next_.reset();
  nextRaw_.store(nullptr, std::memory_order_release);
  return true;
}

void Peer::ZeroAndFlushAll() {
  {
    std::lock_guard lk(keypairsMu_);
    discardLocked(previous_);
    discardLocked(current_);
    discardLocked(next_);
    nextRaw_.store(nullptr, std::memory_order_release);
  }
  {
    std::lock_guard hl(handshakeMu);
    ForgetHandshakesLocked();
  }
  flushStaged();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::lock_guard hl(handshakeMu);
    ForgetHandshakesLocked();
    lastSentHandshake = device_.clock().Now() - kRekeyTimeout - std::chrono::seconds(1);
  }
  std::lock_guard lk(keypairsMu_);
  if (current_) current_->sendNonce.store(kRejectAfterMessages);
  if (next_) next_->sendNonce.store(kRejectAfterMessages);
}

void Peer::ForgetHandshakesLocked() {
  for (Handshake* hs : {&handshake, &crossedInitiation}) {
    if (hs->localIndex != 0) device_.DeleteIndex(hs->localIndex);
    hs->Clear();
  }
}

// ---------------------------------------------------------------- endpoint

EndpointPtr Peer::GetEndpoint() const {
  std::lock_guard lk(endpointMu_);
  return endpoint_;
}

void Peer::SetEndpoint(EndpointPtr ep) {
  std::lock_guard lk(endpointMu_);
  endpointRaw_.store(ep.get(), std::memory_order_release);
  endpoint_ = std::move(ep);
}

void Peer::SetEndpointFromPacket(const EndpointPtr& ep) {
  if (!ep || endpointRaw_.load(std::memory_order_acquire) == ep.get()) return;
  std::lock_guard lk(endpointMu_);
  // A new object for the same address (a fresh bind, another receive
  // thread) is kept as it is: the address is what matters.
  endpointRaw_.store(ep.get(), std::memory_order_release);
  endpoint_ = ep;
}

}  // namespace holvane::wireguard
