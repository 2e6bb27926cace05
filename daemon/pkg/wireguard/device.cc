/*
 * Runs the tunnel device: it starts and stops the worker threads, opens the bind, keeps the tables
 * of peers and receiver indices, and moves each peer's handshake from one message to the next.
 * Create starts the workers, Up opens the bind and starts the peers, Down undoes Up, and Close
 * ends everything for good. Methods ending in Locked expect ipcMu_ to be held. Where locks nest,
 * the order is ipcMu_, staticMu_, peersMu_, a peer's handshakeMu, indexMu_.
 */
#include "wireguard/device.h"

#include <algorithm>
#include <system_error>

#include "base/sys_error.h"

namespace holvane::wireguard {

const Error kErrDeviceClosed = Error::Named("device closed");

std::unique_ptr<Device> Device::Create(std::shared_ptr<tun::Device> tun, std::shared_ptr<Bind> bind, Logger logger,
                                       DeviceOptions opts) {
  std::unique_ptr<Device> d(new Device(std::move(tun), std::move(bind), std::move(logger), opts));
  if (auto off = d->tun_->OffloadsOff(); !off.empty()) d->log_.Errorf("segmentation offload off: {}", off);
  // The threads use members through `this`, so they start only after the constructor has finished.
  d->start();
  return d;
}

Device::Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<Bind> bind, Logger logger, DeviceOptions opts)
    : clock_(opts.clock ? *opts.clock : RealClock()),
      log_(std::move(logger)),
      tun_(std::move(tun)),
      bind_(std::move(bind)),
      mtu_(tun_->MTU()),
      opts_(opts),
      cookieChecker(clock_),
      rateLimiter(clock_),
      cookieReplies(clock_) {
  timers_ = std::make_unique<TimerService>(clock_);
  // Pool trimming follows real time even when the options supply another clock, which then drives
  // only the protocol's timers.
  housekeeping_ = std::make_unique<TimerService>(RealClock());
  trimPools_ = std::make_unique<Timer>(*housekeeping_, [this] {
    elements_.Trim(kElementPoolReserve);
    batches_.Trim(kBatchPoolReserve);
    // The timer fires once per Mod, so the callback arms it again; start() arms it the first time.
    trimPools_->Mod(kPoolTrimInterval);
  });
}

void Device::start() {
  InitCrypto();
  // hardware_concurrency may return 0 when the count is unknown. With no options set, 16 CPUs give
  // 16 crypto and 4 handshake workers, and 2 CPUs give 2 of each.
  size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  size_t crypto = opts_.cryptoWorkers ? opts_.cryptoWorkers : cpus;
  size_t handshakes = opts_.handshakeWorkers ? opts_.handshakeWorkers : std::min<size_t>(cpus, 4);
  for (size_t i = 0; i < crypto; ++i) cryptoThreads_.emplace_back([this] { cryptoWorker(); });
  for (size_t i = 0; i < handshakes; ++i) handshakeThreads_.emplace_back([this] { handshakeWorker(); });
  orderedThread_ = std::thread([this] { receiveOrdered(); });
  tunThread_ = std::thread([this] { tunReader(); });
  trimPools_->Mod(kPoolTrimInterval);
}

Device::~Device() { Close(); }

Result<void> Device::Up() {
  std::lock_guard lk(ipcMu_);
  if (closed_) return Fail(kErrDeviceClosed);
  return upLocked();
}

Result<void> Device::upLocked() {
  if (up_.load()) return Ok();
  if (auto r = openBindLocked(listenPort_); !r) return Fail(r.error());
  // Set only once the bind is open: a failed open leaves the device down, and Up can be tried
  // again.
  up_.store(true, std::memory_order_release);
  if (opts_.watchAddresses) {
    auto watch = AddressWatch::Start([this] { announceToPeers(); });
    if (watch) {
      addressWatch_ = std::move(*watch);
    } else {
      log_.Errorf("cannot follow address changes: {}", watch.error().Text());
    }
  }
  // Started outside peersMu_: a keep-alive may create a handshake, which
  // takes staticMu_, and staticMu_ comes before peersMu_. ipcMu_ keeps the
  // set of peers as it is meanwhile.
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock pl(peersMu_);
    for (auto& [key, peer] : peers_) peers.push_back(peer);
  }
  for (auto& peer : peers) {
    peer->Start();
    // Sent at once, so that a peer with a persistent keepalive gets its session without waiting
    // for traffic or for the first interval.
    if (peer->PersistentKeepalive() > 0) peer->SendKeepalive();
  }
  return Ok();
}

Result<void> Device::Down() {
  std::lock_guard lk(ipcMu_);
  if (closed_) return Fail(kErrDeviceClosed);
  downLocked();
  return Ok();
}

void Device::downLocked() {
  // The exchange makes a second call do nothing, so Close can call this whether or not the device
  // is up.
  if (!up_.exchange(false)) return;
  addressWatch_.reset();
  closeBindLocked();
  // Stopped outside peersMu_: stopping waits for a timer expiry under way,
  // which may take it. ipcMu_ keeps the set of peers as it is meanwhile.
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock pl(peersMu_);
    for (auto& [key, peer] : peers_) peers.push_back(peer);
  }
  for (auto& peer : peers) peer->Stop();
}

// Stops producers before the consumers of their queues: the receivers go with the bind in
// downLocked, then the tun reader, the handshake workers, the crypto workers and the ordered
// thread. ipcMu_ is released before those later joins. A second call returns at once, even if the
// first is still joining.
void Device::Close() {
  {
    std::lock_guard lk(ipcMu_);
    if (closed_) return;
    closed_ = true;
    downLocked();
    removeAllPeersLocked();
  }
  (void)tun_->Close();
  if (tunThread_.joinable()) tunThread_.join();
  handshakeQueue_.Close();
  for (auto& t : handshakeThreads_) t.join();
  handshakeThreads_.clear();
  // Crypto workers finish what is queued, so that the ordered thread never waits forever.
  cryptoQueue_.Close();
  for (auto& t : cryptoThreads_) t.join();
  cryptoThreads_.clear();
  receiveQueue_.Close();
  if (orderedThread_.joinable()) orderedThread_.join();
  timers_->Stop();
  housekeeping_->Stop();
  std::unique_lock il(indexMu_);
  // Entries share ownership of peers, and a peer refers back to this device, so none may be left
  // in the table.
  indices_.clear();
}

Result<void> Device::openBindLocked(uint16_t port) {
  auto opened = bind_->Open(port);
  if (!opened) return Fail(opened.error());
  // The bind reports the port it really got, which is the one to publish.
  boundPort_ = opened->port;
  if (fwmark_ != 0) {
    // A mark that cannot be set is logged, and the bind stays open without it.
    if (auto r = bind_->SetMark(fwmark_); !r) log_.Errorf("failed to set fwmark: {}", r.error().Text());
  }
  for (auto& fn : opened->receivers) {
    // Each thread owns its receive function, so `opened` may go away when this returns.
    receivers_.emplace_back([this, fn = std::move(fn)] { receiveLoop(fn); });
  }
  return Ok();
}

void Device::closeBindLocked() {
  // Closing comes first because it is what makes the receive loops return; joining before it would
  // wait forever.
  if (auto r = bind_->Close(); !r) log_.Errorf("failed to close bind: {}", r.error().Text());
  for (auto& t : receivers_) t.join();
  receivers_.clear();
  boundPort_ = 0;
}

void Device::announceToPeers() {
  // Outside peersMu_, as in upLocked: a keepalive may start a handshake.
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock pl(peersMu_);
    for (auto& [key, peer] : peers_) peers.push_back(peer);
  }
  for (auto& peer : peers) peer->AnnounceEndpoint();
}

// ---------------------------------------------------------------- peers

std::shared_ptr<Peer> Device::lookupPeer(const Key& pub) const {
  // The returned pointer shares ownership, so the peer stays valid for the caller even if it is
  // removed once the lock is gone.
  std::shared_lock lk(peersMu_);
  auto it = peers_.find(pub);
  return it == peers_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Peer>> Device::newPeerLocked(const Key& pub) {
  std::shared_ptr<Peer> peer;
  try {
    // Creating a peer starts its sender thread, and a system that refuses another thread throws
    // system_error. It is turned into a Result here, before any table has changed.
    peer = std::make_shared<Peer>(*this, pub);
  } catch (const std::system_error& e) {
    return Fail(SysError(fmt::format("start sender of peer {}", ShortKey(pub)), "", e.code().value()));
  }
  {
    std::shared_lock sl(staticMu_);
    if (identity_.HasKey()) {
      auto ss = X25519(identity_.privateKey, pub);
      // No handshakeMu is needed yet, since the peer is not in peers_ and no other thread can
      // reach it. A zero key records that no shared secret could be computed. Without an own key
      // this step is skipped, and setPrivateKeyLocked fills the value in later.
      peer->handshake.precomputedStaticStatic = ss ? *ss : Key{};
    }
  }
  {
    std::unique_lock lk(peersMu_);
    peers_[pub] = peer;
  }
  // While the device is down the peer stays stopped, and upLocked starts it with the others.
  if (up_.load()) peer->Start();
  return peer;
}

void Device::removePeerLocked(const std::shared_ptr<Peer>& peer) {
  {
    std::unique_lock lk(peersMu_);
    // `peer` must not refer to the pointer stored in peers_, which this erase destroys; callers
    // pass one of their own.
    peers_.erase(peer->PublicKey());
  }
  allowedIps.RemoveByValue(peer);
  peer->Shutdown();
  std::unique_lock il(indexMu_);
  // Swept last, after Shutdown: a handshake under way until then may still have registered an
  // index, and its entry would keep the peer alive.
  std::erase_if(indices_, [&](const auto& kv) { return kv.second.peer == peer; });
}

void Device::removeAllPeersLocked() {
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::shared_lock lk(peersMu_);
    // Copied first, because removePeerLocked takes peersMu_ exclusively and erases from the map
    // being walked.
    for (auto& [k, p] : peers_) all.push_back(p);
  }
  for (auto& p : all) removePeerLocked(p);
}

void Device::setPrivateKeyLocked(const Key& priv) {
  {
    std::shared_lock sl(staticMu_);
    // Setting the same key again changes nothing, so existing sessions survive it.
    if (identity_.privateKey == priv) return;
  }
  // A zero private key means the device has none, and its public key is then zero too.
  Key pub = IsZero(priv) ? Key{} : PublicKeyOf(priv);
  // A peer with our own new public key cannot be talked to: it goes.
  if (auto self = lookupPeer(pub); self && !IsZero(pub)) removePeerLocked(self);
  {
    std::unique_lock sl(staticMu_);
    identity_.privateKey = priv;
    identity_.publicKey = pub;
  }
  cookieChecker.Init(pub);
  std::shared_lock pl(peersMu_);
  for (auto& [key, peer] : peers_) {
    {
      std::lock_guard hl(peer->handshakeMu);
      // The static-static secret depends on our private key, so each peer's is computed again.
      // Without a key, or with a peer key that X25519 refuses, it becomes zero.
      auto ss = IsZero(priv) ? Result<Key>(Key{}) : X25519(priv, key);
      peer->handshake.precomputedStaticStatic = ss ? *ss : Key{};
    }
    peer->ExpireCurrentKeypairs();
  }
}

// ---------------------------------------------------------------- indices

uint32_t Device::NewIndex(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lk(indexMu_);
  for (;;) {
    uint32_t idx = RandomUint32();
    // Zero is skipped because a localIndex of 0 means that a handshake holds no index. The lock
    // spans both test and insert, so two threads cannot take the same number.
    if (idx == 0 || indices_.count(idx) != 0) continue;
    // The null keypair marks a handshake still in progress; ConsumeMessageResponse accepts only
    // such entries.
    indices_.emplace(idx, IndexEntry{peer, nullptr});
    return idx;
  }
}

void Device::SetIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp) {
  std::unique_lock lk(indexMu_);
  auto it = indices_.find(index);
  // The index may have been deleted meanwhile; it is then not brought back.
  if (it != indices_.end()) it->second.keypair = kp;
}

void Device::DeleteIndex(uint32_t index) {
  std::unique_lock lk(indexMu_);
  indices_.erase(index);
}

std::optional<Device::IndexEntry> Device::LookupIndex(uint32_t index) const {
  std::shared_lock lk(indexMu_);
  auto it = indices_.find(index);
  if (it == indices_.end()) return std::nullopt;
  // A copy, whose shared pointers keep peer and keypair alive after the entry is deleted.
  return it->second;
}

// ---------------------------------------------------------------- noise glue

std::optional<MessageInitiation> Device::CreateMessageInitiation(Peer& peer) {
  std::shared_lock sl(staticMu_);
  if (!identity_.HasKey()) return std::nullopt;
  std::lock_guard hl(peer.handshakeMu);
  // Removal stops the peer before it forgets its handshakes under this
  // lock: a peer seen running here has its new index forgotten with them,
  // and one seen stopped gets none, which would keep it for the device's
  // life.
  if (!peer.Running()) return std::nullopt;
  TimePoint now = clock_.Now();
  // At most one initiation per peer per REKEY_TIMEOUT, retries included.
  if (now - peer.lastSentHandshake < kRekeyTimeout) return std::nullopt;
  // A new initiation replaces any earlier one, a crossed one included.
  peer.ForgetHandshakesLocked();
  // The index is reserved first because the message carries it; the failure path below has to give
  // it back.
  uint32_t idx = NewIndex(peer.shared_from_this());
  auto msg = CreateInitiation(identity_, peer.handshake, idx, NewPrivateKey(), Tai64nOf(clock_.WallNow()));
  if (!msg) {
    DeleteIndex(idx);
    peer.handshake.Clear();
    log_.Errorf("peer {}: cannot create handshake initiation: {}", ShortKey(peer.PublicKey()), msg.error().Text());
    return std::nullopt;
  }
  // Set only on success, so a failed attempt does not block the next one. Test and update share
  // handshakeMu, so of two concurrent callers just one gets a message.
  peer.lastSentHandshake = now;
  return *msg;
}

std::shared_ptr<Peer> Device::ConsumeMessageInitiation(const MessageInitiation& msg) {
  std::shared_lock sl(staticMu_);
  // Opening goes in two steps: the first reveals the sender's static key, which finds the peer,
  // and the second needs that peer's precomputed secret. Results stay in locals until every check
  // has passed, so a rejected message leaves the peer's handshake untouched.
  auto st = ConsumeInitiationStatic(identity_, msg);
  if (!st) return nullptr;
  auto peer = lookupPeer(st->remoteStatic);
  if (!peer) return nullptr;
  std::lock_guard hl(peer->handshakeMu);
  // Under the lock, as for every handshake state (CreateMessageInitiation).
  if (!peer->Running()) return nullptr;
  auto ts = ConsumeInitiationTimestamp(*st, peer->handshake.precomputedStaticStatic, msg);
  if (!ts) return nullptr;
  // TAI64N compares as big-endian bytes.
  if (std::lexicographical_compare(ts->begin(), ts->end(), peer->handshake.lastTimestamp.begin(),
                                   peer->handshake.lastTimestamp.end()) ||
      *ts == peer->handshake.lastTimestamp) {
    log_.Verbosef("peer {}: initiation replayed or out of order, dropped", ShortKey(peer->PublicKey()));
    return nullptr;
  }
  TimePoint now = clock_.Now();
  // Dropped without storing its timestamp, so only accepted initiations move lastTimestamp
  // forward.
  if (now - peer->lastInitiationConsumption < kHandshakeInitiationRate) return nullptr;

  Handshake& hs = peer->handshake;
  if (hs.state == Handshake::State::kInitiationCreated) {
    // Ours crossed theirs: it keeps its index and waits for its answer
    // beside the one we are about to give.
    Handshake& crossed = peer->crossedInitiation;
    // A peer keeps at most one crossed initiation, so an older one gives up its index.
    if (crossed.localIndex != 0) DeleteIndex(crossed.localIndex);
    crossed = hs;
  } else if (hs.localIndex != 0) {
    // An unfinished handshake of another kind is simply replaced, and its index would otherwise
    // stay in the table.
    DeleteIndex(hs.localIndex);
  }
  hs.Clear();
  hs.hash = st->hash;
  hs.chainKey = st->chainKey;
  hs.remoteIndex = st->senderIndex;
  hs.remoteEphemeral = st->remoteEphemeral;
  hs.lastTimestamp = *ts;
  hs.state = Handshake::State::kInitiationConsumed;
  peer->lastInitiationConsumption = now;
  return peer;
}

std::optional<MessageResponse> Device::CreateMessageResponse(Peer& peer) {
  std::lock_guard hl(peer.handshakeMu);
  // The lock was free since the initiation was consumed, so the state is tested again: an
  // initiation of our own may have replaced it in between, and there is then nothing to answer.
  if (!peer.Running() || peer.handshake.state != Handshake::State::kInitiationConsumed) return std::nullopt;
  uint32_t idx = NewIndex(peer.shared_from_this());
  auto msg = CreateResponse(peer.handshake, idx, NewPrivateKey());
  if (!msg) {
    DeleteIndex(idx);
    peer.handshake.Clear();
    log_.Errorf("peer {}: cannot create handshake response: {}", ShortKey(peer.PublicKey()), msg.error().Text());
    return std::nullopt;
  }
  // A response also counts as a handshake sent, which holds back our own initiation for
  // kRekeyTimeout.
  peer.lastSentHandshake = clock_.Now();
  return *msg;
}

std::shared_ptr<Peer> Device::ConsumeMessageResponse(const MessageResponse& msg) {
  auto entry = LookupIndex(msg.receiver);
  // An entry that already has a keypair belongs to a finished handshake, so a repeated response
  // ends here.
  if (!entry || entry->keypair) return nullptr;
  auto peer = entry->peer;
  if (!peer->Running()) return nullptr;
  std::shared_lock sl(staticMu_);
  std::lock_guard hl(peer->handshakeMu);
  Handshake* hs = nullptr;
  // The answer may be to our current initiation or to one that crossed the peer's. The index was
  // looked up before these locks were taken, so it is matched again; a handshake replaced
  // meanwhile no longer fits.
  for (Handshake* waiting : {&peer->handshake, &peer->crossedInitiation}) {
    if (waiting->state == Handshake::State::kInitiationCreated && waiting->localIndex == msg.receiver) hs = waiting;
  }
  if (hs == nullptr || !ConsumeResponse(identity_, *hs, msg)) return nullptr;
  return peer;
}

}  // namespace holvane::wireguard
