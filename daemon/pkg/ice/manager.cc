/*
 * Keeps one ICE session per peer key and carries packets over the connection each session reaches.
 * StartPeer makes the session and its agent, and the controlling side sends an offer from a
 * background task; candidates the agent finds come back through onCandidates, which wakes
 * gatherLocal and signals the peer. setConn attaches a finished connection, starts its probe loop
 * and routes incoming datagrams to receive, which queues whatever is not a probe frame. The
 * session map and session state are guarded by mu_, which is released before agents or connections
 * are closed. Close ends the sessions but does not wait for tasks; WaitForTasks does that.
 */
#include "ice/manager.h"

#include <fmt/format.h>

#include <cstring>
#include <thread>

#include "base/counters.h"
#include "ice/session.h"

namespace holvane::ice {

namespace {

const Error kErrManagerClosed = Error::Named("ice manager closed");

}  // namespace

// StartPeer tells this error from the others and does not log it, as PeersPastLimit already shows
// refused peers.
const Error kErrSessionLimit = Error::Named("ice: session limit reached");

// A key shorter than 12 characters comes back whole, an empty one as empty.
std::string shortKey(std::string_view key) { return std::string(key.substr(0, 12)); }

// An entry without the scheme gets it, so "host:3478" becomes "stun:host:3478"; order and
// duplicates are kept.
std::vector<std::string> ParseSTUNURLs(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.starts_with("stun:") ? e : "stun:" + e);
  return out;
}

// The manager has to be owned by a shared_ptr: go calls shared_from_this, and the callbacks given
// to agents and connections hold it weakly.
std::shared_ptr<Manager> NewManager(std::string localKey, std::vector<std::string> stunServers,
                                    std::shared_ptr<control::SignalClient> signal, ReadyFunc onReady,
                                    DegradeFunc onDegrade, logging::LogFunc logf, ManagerOptions opts) {
  return std::shared_ptr<Manager>(new Manager(std::move(localKey), ParseSTUNURLs(stunServers), std::move(signal),
                                              std::move(onReady), std::move(onDegrade), std::move(logf),
                                              std::move(opts)));
}

Manager::Manager(std::string localKey, std::vector<std::string> stunServers,
                 std::shared_ptr<control::SignalClient> signal, ReadyFunc onReady, DegradeFunc onDegrade,
                 logging::LogFunc logf, ManagerOptions opts)
    : localKey_(std::move(localKey)),
      stunServers_(std::move(stunServers)),
      signal_(std::move(signal)),
      onReady_(std::move(onReady)),
      onDegrade_(std::move(onDegrade)),
      logf_(logf ? std::move(logf) : logging::ProcessLog()),
      opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : RealClock()),
      done_(Context::Background()),
      probeWake_(std::make_unique<ProbeWake>()) {
  // One call yields both the context and its cancel function, so done_ starts as a plain
  // background context and is replaced here.
  std::tie(done_, closeDone_) = WithCancel(Context::Background());
}

Manager::~Manager() { (void)Close(); }

// The task is counted on the calling thread, so a WaitForTasks right after go cannot miss it. At
// the end the function's captures go first, then the manager reference, which may be the last one
// and destroy the manager; the count has its own shared_ptr and is lowered last, when the task
// holds nothing else.
void Manager::go(std::function<void()> fn) {
  beginTask();
  std::thread([self = shared_from_this(), count = tasks_, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    self.reset();
    endTask(*count);
  }).detach();
}

// Runs callbacks one at a time in the order they were queued. The first call starts a runner task;
// calls made while it runs just append. With A running, a queued B waits until A returns and then
// runs on the same thread.
void Manager::callBack(std::function<void()> fn) {
  {
    std::lock_guard lk(callbacks_.mu);
    callbacks_.waiting.push_back(std::move(fn));
    if (callbacks_.running) return;
    callbacks_.running = true;
  }
  go([this] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lk(callbacks_.mu);
        // Finding the queue empty and clearing the flag happen under one lock. Otherwise a
        // callback queued between the two would see a runner that is about to leave, and stay in
        // the queue.
        if (callbacks_.waiting.empty()) {
          callbacks_.running = false;
          return;
        }
        next = std::move(callbacks_.waiting.front());
        callbacks_.waiting.pop_front();
      }
      // Called without the lock, so a callback may itself queue another.
      next();
    }
  });
}

void Manager::beginTask() {
  std::lock_guard lk(tasks_->mu);
  tasks_->running++;
}

// Takes the count rather than using the member, because the manager may already be destroyed; the
// caller's shared_ptr keeps the count alive through the notify.
void Manager::endTask(TaskCount& count) {
  {
    std::lock_guard lk(count.mu);
    count.running--;
  }
  count.cv.notify_all();
}

// Returns false when tasks are still running at the timeout. A task must not call this, since it
// would be waiting for itself.
bool Manager::WaitForTasks(Duration timeout) {
  std::unique_lock lk(tasks_->mu);
  return tasks_->cv.wait_for(lk, timeout, [&] { return tasks_->running == 0; });
}

// Applies to agents made from now on; ensureSession copies the list when it builds one, and
// existing sessions keep theirs.
void Manager::SetExcludedInterfaces(std::vector<std::string> names) {
  std::lock_guard lk(mu_);
  excludeIfaces_ = std::move(names);
}

void Manager::SetAllowedPeers(std::vector<std::string> keys) {
  std::lock_guard lk(mu_);
  allowedPeers_ = std::set<std::string>(keys.begin(), keys.end());
  // A peer no longer allowed stops counting as past the limit. Its session, if it has one, is not
  // touched here.
  std::erase_if(pastLimit_, [&](const std::string& k) { return !allowedPeers_.contains(k); });
}

// Lowering the limit closes nothing; it is checked when a new session is to be made. Until a limit
// is set there is none.
void Manager::SetSessionLimit(size_t limit) {
  std::lock_guard lk(mu_);
  sessionLimit_ = limit;
}

size_t Manager::PeersPastLimit() const {
  std::lock_guard lk(mu_);
  return pastLimit_.size();
}

// The caller holds mu_. With a limit of 2, a peer is let through while one session exists and
// refused once two do. Refused peers are remembered only if allowed, so unknown keys cannot make
// the set grow.
bool Manager::atLimit(const std::string& peerKey) {
  if (!sessionLimit_ || sessions_.size() < *sessionLimit_) return false;
  if (allowed(peerKey)) pastLimit_.insert(peerKey);
  return true;
}

bool Manager::allowed(const std::string& peerKey) const { return allowedPeers_.count(peerKey) != 0; }

Manager::SessionPtr Manager::session(const std::string& peerKey) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(peerKey);
  return it != sessions_.end() ? it->second : nullptr;
}

// The caller holds mu_. Pointers are compared, not keys: after a restart the same key may lead to
// a newer session, and work still running for the old one must not touch it.
bool Manager::isCurrent(const std::string& peerKey, const SessionPtr& s) const {
  auto it = sessions_.find(peerKey);
  return it != sessions_.end() && it->second == s;
}

void Manager::StartPeer(const Context& ctx, const std::string& peerKey) {
  if (peerKey.empty() || peerKey == localKey_) return;
  // Both devices compare the same two texts, so exactly one of them offers.
  const bool controlling = localKey_ > peerKey;
  auto s = ensureSession(peerKey, controlling);
  if (!s) {
    if (!s.error().Is(kErrSessionLimit)) logf(fmt::format("ice session {}: {}", shortKey(peerKey), s.error().Text()));
    return;
  }
  {
    std::lock_guard lk(mu_);
    // The controlled side stops here with its session ready. The offering flag is tested and set
    // under the same lock, so two concurrent calls start one offer.
    if (!controlling || (*s)->conn || (*s)->dialing || (*s)->offering) return;
    (*s)->offering = true;
  }
  go([this, ctx, s = *s] { sendOffer(ctx, s); });
}

// Returns the peer's session or makes one. The agent is built without mu_, since that can resolve
// a STUN server and waits for the event loop, so the map, the limit and closed_ are checked again
// before the session goes in.
Result<Manager::SessionPtr> Manager::ensureSession(const std::string& peerKey, bool controlling) {
  std::vector<std::string> exclude;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(kErrManagerClosed);
    if (auto it = sessions_.find(peerKey); it != sessions_.end()) return it->second;
    if (atLimit(peerKey)) return Fail(kErrSessionLimit);
    exclude = excludeIfaces_;
  }
  auto s = std::make_shared<Session>(peerKey, controlling);
  Config cfg;
  cfg.STUNServers = stunServers_;
  cfg.ExcludeInterfaces = std::move(exclude);
  cfg.Controlling = controlling;
  cfg.CheckTimeout = opts_.checkTimeout;
  // The agent outlives neither the session nor the manager it reports to.
  // The agent reports on a thread of its own, which signals the peer: it
  // counts as a task, so that waiting for the tasks after Close also waits
  // for a report in flight (one that begins after Close sends nothing).
  cfg.OnCandidates = [weakMgr = weak_from_this(), weak = std::weak_ptr<Session>(s)](std::vector<std::string> found) {
    auto self = weakMgr.lock();
    if (!self) return;
    self->beginTask();
    // The count is copied before the manager reference is dropped, because that drop may destroy
    // the manager.
    auto count = self->tasks_;
    self->onCandidates(weak, std::move(found));
    self.reset();
    endTask(*count);
  };
  auto agent = opts_.newAgent ? opts_.newAgent(std::move(cfg)) : NewAgent(std::move(cfg));
  if (!agent) return Fail(agent.error());
  s->agent = std::shared_ptr<Agent>(std::move(*agent));

  SessionPtr existing;
  bool refused = false;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      // Another call won the race for this peer: its session is returned and the agent built here
      // is closed.
      if (auto it = sessions_.find(peerKey); it != sessions_.end()) {
        existing = it->second;
      } else if (atLimit(peerKey)) {  // others were made meanwhile
        refused = true;
      } else {
        sessions_.emplace(peerKey, s);
        pastLimit_.erase(peerKey);
        return s;
      }
    }
  }
  (void)s->agent->Close();
  if (refused) return Fail(kErrSessionLimit);
  // Neither refused nor found means that the manager was closed while the agent was being built.
  if (!existing) return Fail(kErrManagerClosed);
  return existing;
}

void Manager::onCandidates(const std::weak_ptr<Session>& weak, std::vector<std::string> candidates) {
  auto s = weak.lock();
  if (!s) return;
  {
    std::lock_guard lk(mu_);
    s->localCandidates = candidates;
    // Set for an empty result too, so that gatherLocal stops waiting even when no address was
    // usable.
    s->gatherDone = true;
    if (closed_) candidates.clear();  // nobody to tell any more
  }
  gatherCv_.notify_all();
  if (candidates.empty()) return;
  // The peer gets every candidate in a "candidate" message, also those that
  // were already in the offer or answer: it may have missed those.
  auto [ctx, cancel] = WithTimeout(Context::Background(), opts_.signalTimeout);
  CancelOnExit cancelOnExit(cancel);
  if (auto sent = signal_->SendICECandidate(ctx, s->peerKey, candidates); !sent) {
    logf(fmt::format("ice send candidates to {}: {}", shortKey(s->peerKey), sent.error().Text()));
  }
}

// The first caller for a session starts the gathering; later ones just wait for its result. The
// wait ends when gathering is done, the manager closes, gatherWait runs out or ctx ends.
std::vector<std::string> Manager::gatherLocal(const Context& ctx, const SessionPtr& s) {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    start = !s->gatherStarted;
    s->gatherStarted = true;
  }
  if (start) {
    if (auto r = s->agent->GatherCandidates(); !r) {
      logf(fmt::format("ice gather for {}: {}", shortKey(s->peerKey), r.error().Text()));
      {
        std::lock_guard lk(mu_);
        // A failed start may bring no report from the agent, so it is marked done here; otherwise
        // the callers would sit out the whole wait.
        s->gatherDone = true;
      }
      gatherCv_.notify_all();
    }
  }
  auto [wait, cancel] = WithTimeout(ctx, opts_.gatherWait);
  CancelOnExit cancelOnExit(cancel);
  DoneRegistration reg = wait.OnDone([this] {
    // Taking the lock keeps the wake-up from falling between the waiter's test of its condition
    // and its going to sleep.
    std::lock_guard lk(mu_);
    gatherCv_.notify_all();
  });
  // Declared after the registration and so released before it: destroying the registration waits
  // for a callback under way, and that callback needs mu_.
  std::unique_lock lk(mu_);
  gatherCv_.wait(lk, [&, &wait = wait] { return s->gatherDone || closed_ || wait.Done(); });
  if (!s->gatherDone && !closed_) {
    std::string why = wait.Err() ? wait.Err()->Text() : "";
    lk.unlock();
    logf(fmt::format("ice gather timeout for {}: {}", shortKey(s->peerKey), why));
    lk.lock();
  }
  // Read after the lock is retaken, so candidates that arrived during the log call are still
  // returned.
  return s->localCandidates;
}

void Manager::setConn(const std::string& peerKey, const SessionPtr& s, std::shared_ptr<Conn> c) {
  std::shared_ptr<Conn> previous;
  bool current = false;
  {
    std::lock_guard lk(mu_);
    current = isCurrent(peerKey, s);
    if (current) {
      previous = std::exchange(s->conn, c);
      // A new connection has to prove itself by probes again, even if the previous one had been
      // validated.
      s->validated = false;
    }
  }
  // Closed outside the lock: closing waits for the agents' event loop,
  // whose receivers take the lock.
  if (!current) {
    // The session was closed while the checks ran.
    (void)c->Close();
    return;
  }
  if (previous) (void)previous->Close();
  logf(fmt::format("ice connected peer={} local={} remote={}; probing before endpoint switch", shortKey(peerKey),
                   c->LocalAddr().String(), c->RemoteAddr().String()));
  // Made before the receiver is handed over, because SetReceiver may deliver waiting datagrams at
  // once and receive needs the loop.
  auto loop = std::make_shared<ProbeLoop>(peerKey, c, s);
  startProbeLoop(loop);
  // The receiver holds the loop (and through it the connection) until the
  // connection closes; the manager only weakly, so that a manager that is
  // dropped still closes.
  Receiver r;
  r.deliver = [weak = weak_from_this(), peerKey, loop](std::span<const uint8_t> data) {
    if (auto self = weak.lock()) self->receive(peerKey, *loop->conn, *loop, data);
  };
  r.closed = [weak = weak_from_this(), peerKey](const Error& why) {
    if (auto self = weak.lock()) self->receiveEnded(peerKey, why);
  };
  // A connection that takes no receiver is read by a blocking task instead. That task holds the
  // manager strongly, unlike the receiver.
  if (!c->SetReceiver(std::move(r))) go([this, peerKey, c, loop] { readLoop(peerKey, c, loop); });
}

// Read is given no deadline, so the loop ends when the connection is closed or fails. The buffer
// is reused each round, which works because receive copies what it queues.
void Manager::readLoop(const std::string& peerKey, const std::shared_ptr<Conn>& c,
                       const std::shared_ptr<ProbeLoop>& loop) {
  std::vector<uint8_t> buf(kRecvBufferSize);
  for (;;) {
    auto n = c->Read(buf);
    if (!n) {
      receiveEnded(peerKey, n.error());
      return;
    }
    receive(peerKey, *c, *loop, std::span<const uint8_t>(buf.data(), *n));
  }
}

// Probe frames are taken out first and never reach the packet queue. This may run on the event
// loop shared by the agents, so it must not block: a full queue drops the packet.
void Manager::receive(const std::string& peerKey, Conn& c, ProbeLoop& loop, std::span<const uint8_t> data) {
  if (handleProbeFrame(peerKey, c, loop, data)) return;
  Packet pkt{peerKey, std::vector<uint8_t>(data.begin(), data.end())};
  // Pairs with the release store in Close, and spares taking mu_ for this test on every packet.
  if (closedForRecv_.load(std::memory_order_acquire)) return;
  // Raised before the push, so the maximum also covers packets that are then dropped.
  RaiseToMax(maxPacketBytes_, data.size());
  if (recvCh_.TryPush(std::move(pkt))) {
    recvPackets_.fetch_add(1);
  } else {
    recvQueueDrops_.fetch_add(1);
    // A zero result means no line is due now; otherwise the number goes into the line.
    if (uint64_t n = queueFullLines_.Drop()) {
      logf(DropLines::Told(fmt::format("ice recv queue full; dropping packet from {}", shortKey(peerKey)), n));
    }
  }
}

void Manager::receiveEnded(const std::string& peerKey, const Error& why) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;  // the manager's Close ended it: not a failure
  }
  recvErrors_.fetch_add(1);
  logf(fmt::format("ice recv {}: {}", shortKey(peerKey), why.Text()));
}

// Needs an attached connection but does not ask whether probes have validated it. A missing
// connection counts as a send error, like a failed write.
Result<void> Manager::Send(const std::string& peerKey, std::span<const uint8_t> pkt) {
  SessionPtr s;
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(peerKey); it != sessions_.end()) {
      s = it->second;
      c = s->conn;
    }
  }
  if (!c) {
    sendErrors_.fetch_add(1);
    return Fail(Error(fmt::format("ice peer {} not connected", shortKey(peerKey))));
  }
  Result<void> written = Ok();
  {
    // Writes to one peer are serialised by its session's own mutex, with mu_ already released, so
    // a slow write does not hold up other peers.
    std::lock_guard wl(s->writeMu);
    written = c->Write(pkt);
  }
  if (!written) {
    sendErrors_.fetch_add(1);
    return written;
  }
  sentPackets_.fetch_add(1);
  RaiseToMax(maxPacketBytes_, pkt.size());
  return Ok();
}

// Each counter is loaded on its own, so the values may be from slightly different moments while
// traffic flows.
ice::Stats Manager::Stats() const {
  ice::Stats s;
  s.SentPackets = sentPackets_.load();
  s.RecvPackets = recvPackets_.load();
  s.RecvQueueDrops = recvQueueDrops_.load();
  s.SendErrors = sendErrors_.load();
  s.RecvErrors = recvErrors_.load();
  s.ProbeSent = probeSent_.load();
  s.ProbeAckSent = probeAckSent_.load();
  s.ProbeAckReceived = probeAckReceived_.load();
  s.ProbeTimeouts = probeTimeouts_.load();
  s.ProbeInvalid = probeInvalid_.load();
  s.MaxPacketBytes = maxPacketBytes_.load();
  s.RemoteCandidateDrops = remoteCandidateDrops_.load();
  return s;
}

// Zero is also the answer for a peer without a session.
double Manager::PeerRTTMs(const std::string& peerKey) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(peerKey);
  return it != sessions_.end() ? it->second->rttMs : 0;
}

void Manager::ClosePeer(const std::string& peerKey) { (void)dropSession(peerKey, false); }

// False means that an attempt is still under way and was left alone. True says the peer was
// started afresh, also when it had no session, but not that the start succeeded.
bool Manager::RestartPeer(const Context& ctx, const std::string& peerKey) {
  if (!dropSession(peerKey, true)) return false;
  StartPeer(ctx, peerKey);
  return true;
}

bool Manager::dropSession(const std::string& peerKey, bool keepAttempt) {
  SessionPtr s;
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(peerKey);
    if (it == sessions_.end()) return true;
    // The dial and accept flags stay set once their connection is attached;
    // from then on the probes say whether the attempt is still under way.
    const Session& found = *it->second;
    // An attached connection still being probed counts as under way; once validated it does not,
    // even with dialing still set. Without a connection, any one of the three flags is enough.
    const bool underWay = found.conn ? !found.validated : found.offering || found.dialing || found.accepting;
    if (keepAttempt && underWay) return false;
    s = std::move(it->second);
    c = s->conn;
    sessions_.erase(it);
  }
  // With mu_ released: closing a connection can call its receiver's closed function on this very
  // thread, and receiveEnded takes mu_.
  if (c) (void)c->Close();
  (void)s->agent->Close();
  return true;
}

Result<void> Manager::Close() {
  std::vector<std::pair<SessionPtr, std::shared_ptr<Conn>>> taken;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    // Set before anything is closed, so that ensureSession adds no more sessions and receiveEnded
    // does not count the endings as errors.
    closed_ = true;
    closedForRecv_.store(true, std::memory_order_release);
    // The connection is copied along with its session because s->conn may only be read under mu_,
    // and the closing below runs without it.
    for (auto& [key, s] : sessions_) taken.emplace_back(s, s->conn);
    sessions_.clear();
  }
  closeDone_();
  gatherCv_.notify_all();
  // Closing a connection closes its agent; closing wakes the tasks that
  // wait on them, which then end on their own.
  for (auto& [s, c] : taken) {
    if (c) {
      (void)c->Close();
    } else {
      (void)s->agent->Close();
    }
  }
  return Ok();
}

}  // namespace holvane::ice
