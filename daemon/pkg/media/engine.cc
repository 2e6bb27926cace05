/*
 * Runs one voice session on three tasks. The send task passes captured frames through the gate,
 * encodes each once, then seals and writes it per peer. The receive task finds the peer by source
 * address, opens and decodes the datagram, pushes the samples into that peer's jitter buffer and
 * plays at most one frame from it. The playout task sleeps until the earliest drain time and plays
 * what no new datagram has pushed out. Start builds the parts and launches the tasks; Stop cancels
 * them and waits.
 */
#include "media/engine.h"

#include <set>

#include "media/datagram.h"
#include "media/hooks.h"
#include "media/level.h"
#include "media/pairkey.h"

namespace holvane::media {

Result<std::shared_ptr<Engine>> Start(Config cfg) {
  const AudioHooks hooks = CurrentAudioHooks();
  auto codec = hooks.NewDefaultCodec();
  if (!codec) return Fail(codec.error());
  auto enc = (*codec)->NewEncoder();
  if (!enc) return Fail(enc.error());

  // A connection passed in is treated like a bound one: closed if the device cannot be opened,
  // otherwise by Stop.
  std::shared_ptr<PacketConn> conn = cfg.Conn;
  if (!conn) {
    auto bound = BindVoiceUDP(cfg.VPN4);
    if (!bound) return Fail(bound.error());
    conn = *bound;
  }
  auto dev = hooks.NewDevice(cfg.CaptureSource, cfg.Devices);
  if (!dev) {
    (void)conn->Close();
    return Fail(dev.error());
  }

  // Defaults apply to zero values only; Start checks no ranges.
  if (cfg.InputMode.empty()) cfg.InputMode = kModeOpenMic;
  // Exactly 0 means unset, so 0 dBFS cannot be chosen here, while -5 reaches the gate as given.
  if (cfg.VADThreshold == 0) cfg.VADThreshold = kDefaultVADThreshold;
  if (cfg.VADHangover == Duration::zero()) cfg.VADHangover = kDefaultVADHangover;

  // An invalid private key cannot give a public key; the engine then still
  // runs and every peer stays without keys.
  auto selfPub = PublicKeyOf(cfg.SelfKey);
  const uint32_t ssrc = SsrcFor(selfPub ? *selfPub : wg::Key{});

  // make_shared cannot reach the private constructor. The SSRC is worked out earlier because cfg
  // is moved from here.
  std::shared_ptr<Engine> e(
      new Engine(std::move(cfg), std::move(*codec), std::move(*enc), std::move(*dev), std::move(conn), ssrc));
  // The tasks hold a plain pointer: a shared one would keep the engine alive and its destructor
  // from running. Stop waits for them, so the pointer outlives its use. If one task cannot start,
  // Stop ends those already running.
  for (auto loop : {&Engine::sendLoop, &Engine::recvLoop, &Engine::playoutLoop}) {
    if (auto started = e->tasks_.Go([raw = e.get(), loop] { (raw->*loop)(); }); !started) {
      e->Stop();
      return Fail(started.error());
    }
  }
  return e;
}

Engine::Engine(Config cfg, std::unique_ptr<Codec> codec, std::unique_ptr<Encoder> enc, std::unique_ptr<Device> dev,
               std::shared_ptr<PacketConn> conn, uint32_t ssrc)
    : cfg_(std::move(cfg)),
      clock_(cfg_.TimeSource != nullptr ? *cfg_.TimeSource : RealClock()),
      codec_(std::move(codec)),
      enc_(std::move(enc)),
      dev_(std::move(dev)),
      conn_(std::move(conn)),
      ssrc_(ssrc),
      life_(WithCancel(Context::Background())),
      gate_(cfg_.InputMode, cfg_.VADThreshold, cfg_.VADHangover) {}

Engine::~Engine() { Stop(); }

// Cancelling comes first so that the loops see the end before their socket and device close.
// stopMu_ is held through the wait, so a second caller returns only once the tasks have ended. A
// task of the engine must not call this, as it would wait for itself.
void Engine::Stop() {
  std::lock_guard lk(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  life_.second();
  (void)conn_->Close();
  (void)dev_->Close();
  tasks_.Wait();
}

// --- peers -----------------------------------------------------------------

std::shared_ptr<Engine::PeerState> Engine::newPeerLocked(const PeerInfo& p) {
  auto st = std::make_shared<PeerState>();
  st->info = p;
  auto dec = codec_->NewDecoder();
  // Each early return leaves a peer that Status still lists but that has no sealer and no opener,
  // so it is neither sent to nor heard.
  if (!dec) return st;
  st->decoder = std::move(*dec);
  auto key = PairKey(cfg_.SelfKey, p.PublicKey);
  if (!key) return st;
  // The pair key is the same whenever this peer is listed, so a new sealer takes a fresh counter
  // start instead of beginning at zero again. Sealing uses our SSRC, opening the one derived from
  // the peer's key.
  if (auto s = Sealer::New(*key, ssrc_, CounterStartNow())) st->sealer = std::move(*s);
  if (auto o = Opener::New(*key, SsrcFor(p.PublicKey))) st->opener = std::move(*o);
  st->secure = st->sealer.has_value() && st->opener.has_value();
  return st;
}

// Removes the mapping of `addr` only while it still leads to `st`: two
// peers listed with one address must not unmap each other.
void Engine::unmapLocked(const IpAddr& addr, const PeerState* st) {
  auto it = byAddr_.find(addr);
  if (it != byAddr_.end() && it->second.get() == st) byAddr_.erase(it);
}

void Engine::UpdatePeers(const std::vector<PeerInfo>& peers) {
  std::lock_guard lk(mu_);
  std::set<wg::Key> want;
  for (const auto& p : peers) {
    want.insert(p.PublicKey);
    auto it = peers_.find(p.PublicKey);
    if (it != peers_.end()) {
      auto& st = it->second;
      if (st->info.VPN4 != p.VPN4) {
        // If A and B swap addresses 1 and 2, A is handled first and takes over 2. When B then
        // gives up 2, that mapping already leads to A and must stay; B only adds 1.
        unmapLocked(st->info.VPN4, st.get());
        st->info.VPN4 = p.VPN4;
        if (p.VPN4.Valid()) byAddr_[p.VPN4] = st;
      }
      continue;
    }
    auto st = newPeerLocked(p);
    peers_[p.PublicKey] = st;
    if (p.VPN4.Valid()) byAddr_[p.VPN4] = st;
  }
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (want.contains(it->first)) {
      ++it;
      continue;
    }
    // The send task may still hold this peer in its target list; the shared pointer keeps the
    // state alive until that frame is done.
    unmapLocked(it->second->info.VPN4, it->second.get());
    it = peers_.erase(it);
  }
}

// --- setters ---------------------------------------------------------------

void Engine::SetMute(bool muted) {
  std::lock_guard lk(mu_);
  gate_.SetMute(muted);
}

void Engine::SetDeafen(bool deafened) {
  std::lock_guard lk(mu_);
  deafened_ = deafened;
}

void Engine::SetPushToTalk(bool pressed) {
  std::lock_guard lk(mu_);
  gate_.SetPushToTalk(pressed);
}

void Engine::SetInputMode(const media::InputMode& mode, double thresholdDBFS, Duration hangover) {
  std::lock_guard lk(mu_);
  gate_.SetInputMode(mode, thresholdDBFS, hangover);
}

// --- send path -------------------------------------------------------------

void Engine::sendLoop() {
  const std::shared_ptr<FrameQueue> capture = dev_->Capture();
  const Context& ctx = life_.first;
  while (auto frame = capture->Pop(ctx)) {
    // Level and time are taken before locking.
    const TimePoint now = clock_.Now();
    const double level = PcmDBFS(*frame);
    std::vector<Frame> toSend;
    {
      std::lock_guard lk(mu_);
      // The result may be empty or hold several frames, since pre-roll is sent along when a
      // transmission begins.
      toSend = gate_.OnFrame(std::move(*frame), level, now);
    }
    for (const Frame& f : toSend) broadcast(f);
  }
}

void Engine::broadcast(const Frame& frame) {
  struct Target {
    std::shared_ptr<PeerState> st;
    AddrPort addr;
  };
  std::vector<uint8_t> payload;
  std::vector<Target> targets;
  uint16_t s;
  uint32_t t;
  {
    std::lock_guard lk(mu_);
    // The gate decided under an earlier lock. Mute may have been set since, even between two
    // frames of one batch, so it is checked again for each frame.
    if (gate_.Muted()) return;
    // A failed encoding returns before the numbers move, so receivers see no gap. The sequence
    // number wraps from 65535 to 0.
    auto encoded = enc_->Encode(frame);
    if (!encoded) return;
    payload = std::move(*encoded);
    s = seq_;
    t = ts_;
    seq_ = static_cast<uint16_t>(s + 1);
    ts_ = t + static_cast<uint32_t>(kFrameSamples);
    for (const auto& [key, st] : peers_) {
      if (st->sealer && st->info.VPN4.Valid()) targets.push_back({st, {st->info.VPN4, kVoicePort}});
    }
  }
  // The header is the same for every peer of a frame; only the counter differs.
  auto header = MarshalHeader(s, t, ssrc_);
  if (!header) return;
  for (const auto& target : targets) {
    std::pair<std::vector<uint8_t>, uint64_t> sealed;
    {
      // The lock is taken anew for each peer and dropped before the write, so setters and Status
      // wait for one sealing at most, not for the socket.
      std::lock_guard lk(mu_);
      sealed = target.st->sealer->Seal(payload, header->Bytes);
    }
    const std::vector<uint8_t> datagram = Assemble(header->Bytes, sealed.first, sealed.second);
    if (conn_->WriteToUDPAddrPort(datagram, target.addr)) {
      std::lock_guard lk(mu_);
      target.st->txPackets++;
    }
  }
}

// --- receive path ----------------------------------------------------------

void Engine::recvLoop() {
  std::vector<uint8_t> buf(kRecvBufferSize);
  const Context& ctx = life_.first;
  for (;;) {
    auto r = conn_->ReadFromUDPAddrPort(ctx, buf);
    if (!r) return;  // stopped, or the socket failed: sending goes on
    // Only the address identifies the sender; its port is ignored. The span points into buf, which
    // the next read overwrites, so handling must finish first.
    handleDatagram(std::span<const uint8_t>(buf.data(), r->first), r->second.Addr);
  }
}

void Engine::handleDatagram(std::span<const uint8_t> datagram, const IpAddr& from) {
  auto pkt = ParsePacket(datagram);
  if (!pkt) return;
  // Held until the frame is played, so the playout task cannot slip a later frame of this peer in
  // between.
  std::lock_guard order(playoutMu_);
  Frame toPlay;
  {
    std::lock_guard lk(mu_);
    auto it = byAddr_.find(from);
    if (it == byAddr_.end()) return;
    PeerState& st = *it->second;
    if (!st.opener || !st.decoder) return;
    auto plain = st.opener->Open(pkt->Ciphertext, pkt->Aad, pkt->Counter);
    if (!plain) return;
    // Decoding follows arrival order; the jitter buffer sorts samples that are already decoded.
    // Only datagrams that opened get this far, so forged ones change neither counters nor buffer.
    auto samples = st.decoder->Decode(*plain);
    if (!samples) return;
    st.rxPackets++;
    st.lastRx = clock_.Now();
    st.jitter.Push(pkt->Header.SequenceNumber, std::move(*samples));
    auto [frame, real] = st.jitter.Pop();
    // The frame clock restarts with every datagram: the buffer is played
    // out only once the peer has been quiet for a frame time.
    const bool wasIdle = !st.drainAt;
    st.drainAt.reset();
    if (st.jitter.Held() > 0) st.drainAt = clock_.Now() + kFrameTime;
    // Only a newly set drain time needs a wake-up. If one was set before, the playout task already
    // sleeps until that earlier time, then finds the later one and sleeps on.
    if (wasIdle && st.drainAt) playoutWake_();
    // Deafening drops the frame only here, after decoder, buffer and counters have moved on, so
    // sound resumes in step.
    if (!real || deafened_) return;
    toPlay = std::move(frame);
  }
  dev_->Playback(toPlay);
}

// --- playout of quiet peers ------------------------------------------------

std::optional<TimePoint> Engine::nextDrainLocked() const {
  std::optional<TimePoint> next;
  for (const auto& [key, st] : peers_) {
    if (st->drainAt && (!next || *st->drainAt < *next)) next = st->drainAt;
  }
  return next;
}

std::vector<Frame> Engine::drainDueLocked(TimePoint now) {
  std::vector<Frame> toPlay;
  for (const auto& [key, st] : peers_) {
    if (!st->drainAt || *st->drainAt > now) continue;
    auto [frame, real] = st->jitter.Drain();
    if (real && !deafened_) toPlay.push_back(std::move(frame));
    // The next time counts from the due time, not from now, so delays do not add up. With a frame
    // time of 20, a frame due at 100 but taken at 130 sets 120, and the next pass takes another at
    // once.
    if (st->jitter.Held() > 0) {
      *st->drainAt += kFrameTime;
    } else {
      st->drainAt.reset();
    }
  }
  return toPlay;
}

void Engine::playoutLoop() {
  const Context& life = life_.first;
  while (!life.Done()) {
    const TimePoint now = clock_.Now();
    std::optional<TimePoint> next;
    std::pair<Context, CancelFunc> wake = WithCancel(life);
    {
      std::lock_guard lk(mu_);
      next = nextDrainLocked();
      // The wake function is stored under the same lock that read the drain times. A time set
      // afterwards therefore cancels this very sleep, even if it has not begun yet.
      if (!next || *next > now) playoutWake_ = wake.second;
    }
    if (!next || *next > now) {
      // Until the next frame is due, a new drain time is set or Stop.
      // Until a time, not for a span: the clock may have moved since `now`.
      clock_.SleepUntil(wake.first, next ? *next : now + std::chrono::hours(24));
      continue;
    }
    std::lock_guard order(playoutMu_);
    std::vector<Frame> toPlay;
    {
      // While this task waited for playoutMu_, a datagram may have moved or cleared the drain
      // time, so what is due is worked out afresh and may be nothing.
      std::lock_guard lk(mu_);
      toPlay = drainDueLocked(clock_.Now());
    }
    for (const Frame& f : toPlay) dev_->Playback(f);
  }
}

// --- status ----------------------------------------------------------------

media::Status Engine::Status() {
  std::lock_guard lk(mu_);
  // Read under the lock, so no lastRx written by the receive task is from a later reading of the
  // clock. A peer not yet heard counts as not speaking.
  const TimePoint now = clock_.Now();
  media::Status s;
  s.Muted = gate_.Muted();
  s.Deafened = deafened_;
  s.NetworkID = cfg_.NetworkID;
  s.Codec = codec_->Name();
  s.InputMode = gate_.Mode();
  s.LocalSpeaking = gate_.LocalSpeaking();
  s.Transmitting = gate_.Transmitting();
  for (const auto& [key, st] : peers_) {
    Participant p;
    p.PublicKey = key;
    p.Speaking = st->lastRx && now - *st->lastRx < kSpeakingWindow;
    p.PacketsRx = st->rxPackets;
    p.PacketsTx = st->txPackets;
    p.LossPercent = st->jitter.LossPercent();
    p.Secure = st->secure;
    s.Participants.push_back(p);
  }
  return s;
}

}  // namespace holvane::media
