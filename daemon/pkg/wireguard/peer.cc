#include "wireguard/peer.h"

#include <cstring>
#include <random>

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
  // Timer callbacks hold the peer weakly: a peer that is gone simply does not fire.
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
  for (Timer* t : {retransmitHandshake_.get(), sendKeepalive_.get(), newHandshake_.get(), zeroKeyMaterial_.get(),
                   persistentKeepalive_.get()}) {
    t->Del();
  }
  ZeroAndFlushAll();
}

void Peer::Shutdown() {
  Stop();
  sendQueue_.Close();
  if (sender_.joinable()) sender_.join();
}

// ---------------------------------------------------------------- sending

void Peer::StagePackets(Element* const* elems, size_t n) {
  std::lock_guard lk(stagedMu_);
  for (size_t i = 0; i < n; ++i) {
    if (stagedCount_ == kMaxStagedPackets) {
      device_.FreeElement(staged_[stagedHead_]);
      stagedHead_ = (stagedHead_ + 1) % kMaxStagedPackets;
      --stagedCount_;
    }
    staged_[(stagedHead_ + stagedCount_) % kMaxStagedPackets] = elems[i];
    ++stagedCount_;
  }
}

void Peer::flushStaged() {
  std::lock_guard lk(stagedMu_);
  while (stagedCount_ > 0) {
    device_.FreeElement(staged_[stagedHead_]);
    stagedHead_ = (stagedHead_ + 1) % kMaxStagedPackets;
    --stagedCount_;
  }
}

void Peer::SendStagedPackets() {
  bool needHandshake = false;
  {
    std::lock_guard lk(stagedMu_);
    if (stagedCount_ == 0) return;
    std::shared_ptr<Keypair> kp;
    {
      std::lock_guard kl(keypairsMu_);
      kp = current_;
    }
    TimePoint now = device_.clock().Now();
    if (!Running() || !kp || kp->sendNonce.load() >= kRejectAfterMessages || now - kp->created >= kRejectAfterTime) {
      needHandshake = Running();
    } else {
      // Every staged packet gets its counter here, in order, under the staging lock.
      while (stagedCount_ > 0 && !needHandshake) {
        Batch* b = device_.batches().Get();
        b->kind = Batch::Kind::kEncrypt;
        b->done.store(0);
        b->n = 0;
        b->keypair = kp;
        b->peer = shared_from_this();
        b->mtu = device_.mtu();
        while (stagedCount_ > 0 && b->n < kMaxBatchSize) {
          uint64_t nonce = kp->sendNonce.fetch_add(1);
          if (nonce >= kRejectAfterMessages) {
            kp->sendNonce.store(kRejectAfterMessages);
            needHandshake = true;
            break;
          }
          Element* e = staged_[stagedHead_];
          stagedHead_ = (stagedHead_ + 1) % kMaxStagedPackets;
          --stagedCount_;
          e->counter = nonce;
          b->elems[b->n++] = e;
        }
        if (b->n == 0) {
          freeBatch(b);
          break;
        }
        const bool inlineCrypto = b->n <= kInlineCryptoMaxBatch && device_.cryptoQueue().Size() == 0;
        if (inlineCrypto) {
          Device::EncryptBatch(Device::ThreadCipher(), *b);
          b->MarkDone();
        }
        // The send queue takes it first: a batch in the crypto queue always has a sender waiting for it.
        if (!sendQueue_.TryPush(b)) {
          freeBatch(b);
          continue;
        }
        if (!inlineCrypto && !device_.cryptoQueue().Push(b)) {
          for (size_t i = 0; i < b->n; ++i) b->elems[i]->size = SIZE_MAX;
          b->MarkDone();
        }
      }
    }
  }
  if (needHandshake) SendHandshakeInitiation(false);
}

void Peer::SendKeepalive() {
  {
    std::lock_guard lk(stagedMu_);
    if (stagedCount_ == 0 && Running()) {
      Element* e = device_.elements().Get();
      e->size = 0;
      staged_[(stagedHead_ + stagedCount_) % kMaxStagedPackets] = e;
      ++stagedCount_;
    }
  }
  SendStagedPackets();
}

void Peer::SendRaw(ByteView msg) {
  Element* e = device_.elements().Get();
  std::memcpy(e->data, msg.data(), msg.size());
  e->size = msg.size();
  Batch* b = device_.batches().Get();
  b->kind = Batch::Kind::kRaw;
  b->n = 1;
  b->elems[0] = e;
  b->keypair.reset();
  b->peer = shared_from_this();
  b->done.store(1);
  if (!sendQueue_.TryPush(b)) freeBatch(b);
}

void Peer::SendHandshakeInitiation(bool isRetry) {
  if (!Running()) return;
  if (!isRetry) {
    std::lock_guard lk(timerMu_);
    handshakeAttempts_ = 0;
  }
  auto msg = device_.CreateMessageInitiation(*this);
  if (!msg) return;
  auto bytes = msg->Marshal();
  cookieGenerator.AddMacs(bytes);
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  SendRaw(bytes);
  TimersHandshakeInitiated();
}

void Peer::SendHandshakeResponse() {
  auto msg = device_.CreateMessageResponse(*this);
  if (!msg) return;
  auto bytes = msg->Marshal();
  cookieGenerator.AddMacs(bytes);
  BeginSymmetricSession();
  TimersSessionDerived();
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  SendRaw(bytes);
}

void Peer::freeBatch(Batch* b) {
  for (size_t i = 0; i < b->n; ++i) device_.FreeElement(b->elems[i]);
  b->n = 0;
  b->keypair.reset();
  b->peer.reset();
  device_.batches().Put(b);
}

void Peer::senderLoop() {
  std::array<std::span<const uint8_t>, kMaxBatchSize> bufs;
  while (auto next = sendQueue_.Pop()) {
    Batch* b = *next;
    b->WaitDone();
    size_t n = 0, bytes = 0;
    bool data = false;
    for (size_t i = 0; i < b->n; ++i) {
      Element* e = b->elems[i];
      if (e->size == SIZE_MAX) continue;  // dropped before encryption
      if (b->kind == Batch::Kind::kEncrypt && e->size > kMessageKeepaliveSize) data = true;
      bufs[n++] = std::span<const uint8_t>(e->data, e->size);
      bytes += e->size;
    }
    EndpointPtr ep = GetEndpoint();
    if (n > 0 && !ep) {
      if (device_.log().VerboseEnabled())
        device_.log().Verbosef("peer {} has no endpoint; dropping {} packets", ShortKey(publicKey_), n);
    } else if (n > 0) {
      auto r = device_.bind().Send(std::span<const std::span<const uint8_t>>(bufs.data(), n), *ep);
      if (!r) {
        if (device_.log().VerboseEnabled())
          device_.log().Verbosef("failed to send to peer {}: {}", ShortKey(publicKey_), r.error().Text());
      } else {
        txBytes.fetch_add(bytes, std::memory_order_relaxed);
        if (b->kind == Batch::Kind::kEncrypt) {
          TimersAnyAuthenticatedPacketTraversal();
          TimersAnyAuthenticatedPacketSent();
          if (data) TimersDataSent();
          KeepKeyFreshSending();
        }
      }
    }
    freeBatch(b);
  }
}

// ---------------------------------------------------------------- sessions

void Peer::discardLocked(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  device_.DeleteIndex(kp->localIndex);
  kp.reset();
}

void Peer::BeginSymmetricSession() {
  SessionKeys keys;
  {
    std::lock_guard hl(handshakeMu);
    auto k = DeriveSession(handshake);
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
    if (handshake.localIndex != 0) device_.DeleteIndex(handshake.localIndex);
    handshake.Clear();
  }
  flushStaged();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::lock_guard hl(handshakeMu);
    if (handshake.localIndex != 0) device_.DeleteIndex(handshake.localIndex);
    handshake.Clear();
    lastSentHandshake = device_.clock().Now() - kRekeyTimeout - std::chrono::seconds(1);
  }
  std::lock_guard lk(keypairsMu_);
  if (current_) current_->sendNonce.store(kRejectAfterMessages);
  if (next_) next_->sendNonce.store(kRejectAfterMessages);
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

// ---------------------------------------------------------------- timers

bool Peer::timersActive() const { return Running() && device_.IsUp(); }

Duration Peer::jitter() {
  thread_local std::minstd_rand rng(std::random_device{}());
  auto maxNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kRekeyTimeoutJitterMax).count();
  return std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, maxNs - 1)(rng));
}

void Peer::TimersDataSent() {
  if (timersActive() && !newHandshake_->IsPending()) newHandshake_->Mod(kKeepaliveTimeout + kRekeyTimeout + jitter());
}

void Peer::TimersDataReceived() {
  if (!timersActive()) return;
  if (!sendKeepalive_->IsPending()) {
    sendKeepalive_->Mod(kKeepaliveTimeout);
  } else {
    std::lock_guard lk(timerMu_);
    needAnotherKeepalive_ = true;
  }
}

void Peer::TimersAnyAuthenticatedPacketSent() {
  if (timersActive()) sendKeepalive_->Del();
}

void Peer::TimersAnyAuthenticatedPacketReceived() {
  if (timersActive()) newHandshake_->Del();
}

void Peer::TimersHandshakeInitiated() {
  if (timersActive()) retransmitHandshake_->Mod(kRekeyTimeout + jitter());
}

void Peer::TimersHandshakeComplete() {
  if (timersActive()) retransmitHandshake_->Del();
  {
    std::lock_guard lk(timerMu_);
    handshakeAttempts_ = 0;
    sentLastMinuteHandshake_ = false;
  }
  auto wall = device_.clock().WallNow().time_since_epoch();
  lastHandshakeNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
}

void Peer::TimersSessionDerived() {
  if (timersActive()) zeroKeyMaterial_->Mod(kZeroKeyMaterialAfter);
}

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  uint16_t interval = keepaliveInterval_.load(std::memory_order_relaxed);
  if (interval > 0 && timersActive()) persistentKeepalive_->Mod(std::chrono::seconds(interval));
}

void Peer::KeepKeyFreshSending() {
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(keypairsMu_);
    kp = current_;
  }
  if (!kp) return;
  if (kp->sendNonce.load() > kRekeyAfterMessages ||
      (kp->isInitiator && device_.clock().Now() - kp->created > kRekeyAfterTime)) {
    SendHandshakeInitiation(false);
  }
}

void Peer::KeepKeyFreshReceiving() {
  {
    std::lock_guard lk(timerMu_);
    if (sentLastMinuteHandshake_) return;
  }
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(keypairsMu_);
    kp = current_;
  }
  if (!kp || !kp->isInitiator || device_.clock().Now() - kp->created <= kRekeyOnReceiveAge) return;
  {
    std::lock_guard lk(timerMu_);
    sentLastMinuteHandshake_ = true;
  }
  SendHandshakeInitiation(false);
}

void Peer::expiredRetransmitHandshake() {
  int attempts;
  {
    std::lock_guard lk(timerMu_);
    attempts = handshakeAttempts_;
    if (attempts <= kMaxTimerHandshakes) ++handshakeAttempts_;
  }
  if (attempts > kMaxTimerHandshakes) {
    device_.log().Verbosef("peer {}: handshake did not complete after {} attempts, giving up", ShortKey(publicKey_),
                           kMaxTimerHandshakes + 2);
    sendKeepalive_->Del();
    flushStaged();
    if (!zeroKeyMaterial_->IsPending()) zeroKeyMaterial_->Mod(kZeroKeyMaterialAfter);
    return;
  }
  device_.log().Verbosef("peer {}: handshake did not complete after {} seconds, retrying (try {})",
                         ShortKey(publicKey_), std::chrono::seconds(kRekeyTimeout).count(), attempts + 2);
  SendHandshakeInitiation(true);
}

void Peer::expiredSendKeepalive() {
  SendKeepalive();
  bool again;
  {
    std::lock_guard lk(timerMu_);
    again = needAnotherKeepalive_;
    needAnotherKeepalive_ = false;
  }
  if (again && timersActive()) sendKeepalive_->Mod(kKeepaliveTimeout);
}

void Peer::expiredNewHandshake() {
  device_.log().Verbosef("peer {}: no reply for {} seconds, starting a new handshake", ShortKey(publicKey_),
                         std::chrono::seconds(kKeepaliveTimeout + kRekeyTimeout).count());
  SendHandshakeInitiation(false);
}

void Peer::expiredZeroKeyMaterial() { ZeroAndFlushAll(); }

void Peer::expiredPersistentKeepalive() {
  if (keepaliveInterval_.load() > 0) SendKeepalive();
}

}  // namespace holvane::wireguard
