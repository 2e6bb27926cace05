// The timer thread (see timers.h), then a peer's timer events and expiry
// handlers: the protocol's rules for retrying handshakes, keepalives and
// renewing or erasing keys.
#include "wireguard/timers.h"

#include <random>

#include "wireguard/device.h"
#include "wireguard/peer.h"

namespace holvane::wireguard {

// Shared by the Timer and its heap entries, so an entry left behind by a destroyed Timer still
// points at valid memory. Once the timer is built, its fields are used under the service's mu_.
struct Timer::State {
  std::function<void()> fn;
  bool pending = false;
  bool dead = false;
  // May be later than the heap entry's own time, never earlier: Mod queues a new entry whenever
  // the deadline moves forward.
  TimePoint deadline{};
  bool queued = false;  // an entry for the current generation is in the heap
  // Goes up with each push; run() drops an entry that carries an older number.
  uint64_t gen = 0;
};

Timer::Timer(TimerService& svc, std::function<void()> fn) : svc_(svc), state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
}

Timer::~Timer() {
  std::unique_lock lk(svc_.mu_);
  state_->pending = false;
  state_->dead = true;
  svc_.waitNotRunningLocked(lk, *state_);
}

void Timer::Mod(Duration d) {
  TimePoint deadline = svc_.clock_.Now() + d;
  std::lock_guard lk(svc_.mu_);
  State& s = *state_;
  if (s.dead) return;
  // Queued for second 10 and moved to 15, the timer keeps its entry, and run() queues it again at
  // 10. Moved to 5 instead, it gets a second entry, and the one for 10 is discarded by its
  // generation.
  bool needQueue = !s.queued || deadline < s.deadline;
  s.pending = true;
  s.deadline = deadline;
  if (needQueue) svc_.queueLocked(state_);
}

void Timer::Del() {
  std::lock_guard lk(svc_.mu_);
  // The heap entry stays. run() discards it when due, unless a Mod has armed the timer again by
  // then and made use of it.
  state_->pending = false;
}

void Timer::Cancel() {
  std::unique_lock lk(svc_.mu_);
  state_->pending = false;
  svc_.waitNotRunningLocked(lk, *state_);
}

bool Timer::IsPending() const {
  std::lock_guard lk(svc_.mu_);
  return state_->pending;
}

TimerService::TimerService(Clock& clock) : clock_(clock) {
  thread_ = std::thread([this] { run(); });
}

TimerService::~TimerService() { Stop(); }

void TimerService::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    wake_();
  }
  // The destructor calls Stop again, so an already joined thread must be skipped. A timer function
  // must not get here, as a thread cannot join itself.
  if (thread_.joinable()) thread_.join();
}

void TimerService::waitNotRunningLocked(std::unique_lock<std::mutex>& lk, const Timer::State& t) {
  if (std::this_thread::get_id() == thread_.get_id()) return;
  // Only this timer's expiry holds the caller up. The wait releases mu_, which run() needs to
  // clear running_.
  ranCv_.wait(lk, [&] { return running_ != &t; });
}

void TimerService::queueLocked(const std::shared_ptr<Timer::State>& t) {
  t->queued = true;
  ++t->gen;
  heap_.push(Entry{t->deadline, t->gen, t});
  // With sleepUntil_ empty the thread is awake and will look at the heap again before it sleeps,
  // so it needs no waking.
  if (!sleepUntil_ || t->deadline < *sleepUntil_) wake_();
}

void TimerService::run() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    TimePoint now = clock_.Now();
    if (!heap_.empty() && heap_.top().at <= now) {
      Entry e = heap_.top();
      heap_.pop();
      Timer::State& t = *e.timer;
      // `queued` stays true here, because the newer entry is still in the heap.
      if (e.gen != t.gen) continue;  // superseded by an earlier deadline
      t.queued = false;
      if (!t.pending || t.dead) continue;
      if (t.deadline > now) {
        queueLocked(e.timer);  // moved later since it was queued
        continue;
      }
      // Cleared before the call, so that the function can arm its own timer again without that
      // being undone afterwards.
      t.pending = false;
      // Marked under the lock in which it was found due: a timer cancelled
      // or destroyed from now on waits for this expiry to return.
      running_ = &t;
      auto fn = t.fn;
      lk.unlock();
      fn();
      // The copy's captures are released with mu_ free, since their destructors may need it, and
      // while running_ still makes Cancel wait.
      fn = nullptr;
      lk.lock();
      running_ = nullptr;
      ranCv_.notify_all();
      continue;
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    wake_ = cancel;
    // Until a point in time, not for a span: a clock that moves between
    // reading `now` and the sleep's start must not push the wake-up later.
    TimePoint until = heap_.empty() ? now + std::chrono::hours(24) : heap_.top().at;
    // mu_ has been held since the heap was read, so a Mod that comes in from here on sees this
    // time and the matching wake_.
    sleepUntil_ = until;
    lk.unlock();
    clock_.SleepUntil(ctx, until);
    lk.lock();
    sleepUntil_.reset();
    wake_ = CancelFunc();
  }
}

// ---------------------------------------------------------------- a peer's timers

bool Peer::timersActive() const { return Running() && device_.IsUp(); }

Duration Peer::jitter() {
  thread_local std::minstd_rand rng(std::random_device{}());
  auto maxNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kRekeyTimeoutJitterMax).count();
  // Uniform from 0 to maxNs - 1, so the maximum itself is excluded and must be above zero.
  return std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, maxNs - 1)(rng));
}

void Peer::TimersDataSent() {
  // A pending timer is left alone: the wait runs from the first unanswered data, and steady
  // sending cannot postpone it.
  if (timersActive() && !newHandshake_->IsPending()) newHandshake_->Mod(kKeepaliveTimeout + kRekeyTimeout + jitter());
}

void Peer::TimersDataReceived() {
  if (!timersActive()) return;
  if (!sendKeepalive_->IsPending()) {
    sendKeepalive_->Mod(kKeepaliveTimeout);
  } else {
    std::lock_guard lk(timerMu_);
    // expiredSendKeepalive takes this flag and arms the timer for one more round.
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
  // The expiry sends another initiation, which comes back here, so the retries keep themselves
  // going until an answer or the attempt limit.
  if (timersActive()) retransmitHandshake_->Mod(kRekeyTimeout + jitter());
}

void Peer::TimersHandshakeComplete() {
  if (timersActive()) retransmitHandshake_->Del();
  {
    std::lock_guard lk(timerMu_);
    handshakeAttempts_ = 0;
    // Lets KeepKeyFreshReceiving ask for a renewal once more, now for the new session.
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
  // Pushed back by traffic in either direction, so it expires only after a full interval of
  // silence. Zero means switched off.
  if (interval > 0 && timersActive()) persistentKeepalive_->Mod(std::chrono::seconds(interval));
}

void Peer::KeepKeyFreshSending() {
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(keypairsMu_);
    kp = current_;
  }
  if (!kp) return;
  // Either side renews after too many messages, but only the initiator by age, which keeps both
  // ends from starting handshakes together.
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
    // Further packets received under the ageing key then start no more handshakes until one
    // completes.
    sentLastMinuteHandshake_ = true;
  }
  SendHandshakeInitiation(false);
}

void Peer::expiredRetransmitHandshake() {
  int attempts;
  {
    std::lock_guard lk(timerMu_);
    attempts = handshakeAttempts_;
    // With a limit of N, the counts 0 to N each send a retry. Those N + 1 and the first initiation
    // make the N + 2 attempts logged below.
    if (attempts <= kMaxTimerHandshakes) ++handshakeAttempts_;
  }
  if (attempts > kMaxTimerHandshakes) {
    device_.log().Verbosef("peer {}: handshake did not complete after {} attempts, giving up", ShortKey(publicKey_),
                           kMaxTimerHandshakes + 2);
    sendKeepalive_->Del();
    flushStaged();
    // An erasure already scheduled keeps its earlier deadline.
    if (!zeroKeyMaterial_->IsPending()) zeroKeyMaterial_->Mod(kZeroKeyMaterialAfter);
    return;
  }
  device_.log().Verbosef("peer {}: handshake did not complete after {} seconds, retrying (try {})",
                         ShortKey(publicKey_), std::chrono::seconds(kRekeyTimeout).count(), attempts + 2);
  // Passing true keeps the attempt count; false would reset it and the retries would never give
  // up.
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
  // Read again because the interval may have been set to zero after the timer was armed.
  if (keepaliveInterval_.load() > 0) SendKeepalive();
}

}  // namespace holvane::wireguard
