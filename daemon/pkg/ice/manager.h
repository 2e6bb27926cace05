// The ICE manager: the daemon's direct paths to peers. For each peer it
// runs one ICE attempt (a session): the side with the greater key text
// offers, the two exchange credentials and candidates as signalling
// messages, and the agents find a direct UDP path. WireGuard datagrams then
// travel over that connection: Send writes them, and those that arrive
// wait on the receive queue for the ICE bind.
//
// Only peers of the configuration are signalled with: offers, answers and
// candidates from keys outside the allowed set (SetAllowedPeers), and
// "join" or "paired" keys outside it, are dropped and make no agent.
//
// Threads: every operation may be called from any thread, and none of them
// waits for slow work. Gathering, signalling, dialling and accepting run on
// tasks of their own, never under the manager's lock and never on the
// caller's (the signalling read task's) thread. What arrives on an
// attached connection is taken on the thread that receives it from the
// network (the agents' shared event loop), without a hand-over per
// datagram; a connection that cannot hand its datagrams over is read by a
// receive task of its own. Close and ClosePeer signal the tasks and return
// at once, without joining them (a caller may hold a lock that a task's
// callback waits for): the tasks end on their own and release what they
// hold. Tasks and callbacks hold the manager by shared_ptr, so it lives
// until the last of them ends; a closed manager answers errors.
//
// Each attached connection also carries the probe protocol: small frames
// that never reach WireGuard, by which a path is validated (onReady) and,
// once validated, watched (onDegrade when it falls silent). One probe
// thread runs the probe loops of every connection on one shared tick, so
// that a mesh of many peers costs one wake-up per probe interval, not one
// per peer; it runs while there is a loop.
//
// Lock order: a caller's own lock first, then the manager's, then a
// session's write lock. The callbacks (onReady, onDegrade) run one at a
// time, in the order they were made, on a task of their own, and they and
// the signalling client are never called with the manager's lock held: the
// callbacks may call the manager again, and a callback that waits for its
// caller's lock holds up no probe loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/counters.h"
#include "base/queue.h"
#include "base/result.h"
#include "control/interfaces.h"
#include "ice/agent.h"
#include "ice/constants.h"
#include "ice/probe_frame.h"
#include "ice/stats.h"
#include "logging/process_log.h"

namespace holvane::ice {

// One WireGuard datagram that arrived on an ICE connection.
struct Packet {
  std::string PeerPublicKey;  // the sender's peer key text
  std::vector<uint8_t> Data;  // a private copy of exactly its length
};

using ReadyFunc = std::function<void(const std::string& peerKey)>;
using DegradeFunc = std::function<void(const std::string& peerKey, const std::string& reason)>;
using AgentFactory = std::function<Result<std::unique_ptr<Agent>>(Config)>;

// The probe protocol's times (constants.h says why each is what it is).
struct ProbeTiming {
  Duration interval = kProbeInterval;
  Duration confirmWindow = kProbeConfirmWindow;
  Duration confirmDeadline = kProbeConfirmDeadline;
  Duration livenessTimeout = kProbeLivenessTimeout;
  Duration pendingAge = kProbePendingAge;
};

// The manager's waits and times, for tests to set short or drive with a
// FakeClock; the defaults are the daemon's.
struct ManagerOptions {
  Duration gatherWait = kGatherWait;
  Duration signalTimeout = kSignalTimeout;
  Duration checkTimeout = kCheckTimeout;
  ProbeTiming probe;
  // The probe loops' time; the real clock when null.
  Clock* clock = nullptr;
  // Makes the sessions' agents; NewAgent when empty.
  AgentFactory newAgent;
};

struct Session;
struct ProbeLoop;
class ProbeWake;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Interfaces that agents made from now on must not use (the tunnel's own).
  void SetExcludedInterfaces(std::vector<std::string> names);
  // The peer key texts this device may signal with; replaces the set. The
  // set starts empty: until it is given, every signal is dropped.
  void SetAllowedPeers(std::vector<std::string> keys);
  // The most sessions at once (each an agent with its descriptors, and its
  // tasks while an attempt runs); until it is given there is no limit. A
  // peer that would need one more gets none, by StartPeer or by its offer,
  // and stays on its relay; no line is logged for it.
  void SetSessionLimit(size_t limit);
  // The allowed peers that were refused a session by the limit and have
  // none since.
  size_t PeersPastLimit() const;

  // Makes the peer's session when it has none; the controlling side (the
  // greater key text) then sends an offer on a task of its own, unless the
  // session is connected or an offer or dial is under way. An empty key
  // and the local key are ignored. `ctx` bounds the offer's gathering and
  // send.
  void StartPeer(const Context& ctx, const std::string& peerKey);
  // Reacts to "join", "paired", "offer", "answer" and "candidate"; other
  // types are ignored. Returns at once: the slow work runs on tasks.
  void HandleSignal(const control::SignalMessage& msg);

  // Writes one WireGuard datagram on the peer's connection. Fails with "ice
  // peer <short key> not connected" without one, or with the write's error.
  Result<void> Send(const std::string& peerKey, std::span<const uint8_t> pkt);
  // The queue of arrived datagrams (capacity 1024); never closed.
  BoundedQueue<Packet>& Recv() { return recvCh_; }
  // Done once Close has run.
  const Context& Done() const { return done_; }

  ice::Stats Stats() const;
  // The peer's smoothed probe round-trip time in ms; 0 without a session or
  // before the first sample.
  double PeerRTTMs(const std::string& peerKey) const;

  // Removes the peer's session and closes its connection and agent.
  void ClosePeer(const std::string& peerKey);
  // A new attempt with the peer after one that failed: the session is
  // closed and begun again (StartPeer), unless an attempt is under way on
  // it (an offer being sent, an answer or a dial running, or a connection
  // still being probed before validation). That one is left to finish:
  // both devices retry on like schedules, and closing it would end the
  // attempt that the peer has just begun with this device. True when the
  // session was begun again.
  bool RestartPeer(const Context& ctx, const std::string& peerKey);
  // Closes every session and ends Done. Later sessions fail with "ice
  // manager closed". Closing again does nothing.
  Result<void> Close();

  // Waits up to `timeout` until every task the manager started has ended
  // (the agents' own threads aside, but not the candidate reports they
  // make); true when they have. After Close every task ends on its own: the
  // owner waits so that none still uses the signalling client.
  bool WaitForTasks(Duration timeout);

 private:
  friend std::shared_ptr<Manager> NewManager(std::string, std::vector<std::string>,
                                             std::shared_ptr<control::SignalClient>, ReadyFunc, DegradeFunc,
                                             logging::LogFunc, ManagerOptions);
  Manager(std::string localKey, std::vector<std::string> stunServers, std::shared_ptr<control::SignalClient> signal,
          ReadyFunc onReady, DegradeFunc onDegrade, logging::LogFunc logf, ManagerOptions opts);

  using SessionPtr = std::shared_ptr<Session>;

  // The running tasks, counted apart from the manager: a task lets go of
  // the manager before it counts itself out, so that once WaitForTasks has
  // returned no task thread can be the one that releases the manager (and
  // the signalling client it holds) last.
  struct TaskCount {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };

  // Tasks (manager.cc): `fn` on a thread of its own that holds the manager.
  void go(std::function<void()> fn);
  // The callbacks (onReady, onDegrade) one after another, in the order
  // they were made, on a task that runs while there are any: a ready and a
  // degrade of one peer reach the daemon in their order.
  void callBack(std::function<void()> fn);
  // Counts a task in; endTask counts it out.
  void beginTask();
  static void endTask(TaskCount& count);
  void logf(std::string_view msg) const { logf_(msg); }
  // Logs `line` when `lines` has a line due for this drop (DropLines).
  void logDrop(DropLines& lines, std::string_view line) const {
    if (uint64_t n = lines.Drop()) logf_(DropLines::Told(line, n));
  }

  // Sessions (manager.cc).
  Result<SessionPtr> ensureSession(const std::string& peerKey, bool controlling);
  SessionPtr session(const std::string& peerKey) const;
  bool isCurrent(const std::string& peerKey, const SessionPtr& s) const;  // mu_ held
  // Removes the peer's session and closes it; with `keepAttempt`, not one
  // with an attempt under way (false then).
  bool dropSession(const std::string& peerKey, bool keepAttempt);
  bool allowed(const std::string& peerKey) const;  // mu_ held
  // True when the session limit leaves no room for the peer's session, which
  // it then notes as past the limit (mu_ held).
  bool atLimit(const std::string& peerKey);
  void onCandidates(const std::weak_ptr<Session>& weak, std::vector<std::string> candidates);
  std::vector<std::string> gatherLocal(const Context& ctx, const SessionPtr& s);

  // Signalling (signalling.cc).
  void sendOffer(const Context& ctx, const SessionPtr& s);
  void handleOffer(const std::string& peerKey, control::ICEOffer offer);
  void handleAnswer(const std::string& peerKey, control::ICEOffer answer);
  void addRemoteCandidates(const std::string& peerKey, const std::vector<std::string>& candidates);

  // Connections (manager.cc): attaching one gives it a receiver (or a
  // receive task that reads it) and a probe loop.
  void setConn(const std::string& peerKey, const SessionPtr& s, std::shared_ptr<Conn> c);
  // Every datagram that arrives on `c`, on its receiving thread: probe
  // frames to the probe protocol, the rest to the queue for WireGuard.
  void receive(const std::string& peerKey, Conn& c, ProbeLoop& loop, std::span<const uint8_t> data);
  // Receiving on a connection ended (it closed): a failure, unless the
  // manager's Close ended it.
  void receiveEnded(const std::string& peerKey, const Error& why);
  // The receive task of a connection that is read.
  void readLoop(const std::string& peerKey, const std::shared_ptr<Conn>& c, const std::shared_ptr<ProbeLoop>& loop);

  // The probe protocol (probe.cc). The frame handler runs on the receiving
  // thread for every datagram: true when it was a probe frame, consumed.
  // Acks go to `loop`, the probe loop of `c`.
  bool handleProbeFrame(const std::string& peerKey, Conn& c, ProbeLoop& loop, std::span<const uint8_t> data);
  Result<void> writeProbeFrame(Session& s, Conn& c, uint8_t kind, const ProbeNonce& nonce);
  // Hands `loop` to the probe thread, starting the thread when it does not
  // run; the loop's first request goes out at once.
  void startProbeLoop(std::shared_ptr<ProbeLoop> loop);
  // The probe thread: every loop's requests on one shared tick, their acks
  // (at once while a loop validates, else at the next tick), validation
  // and liveness. It ends when no loop is left, or at Close.
  void probeThread();
  void probeStep(ProbeLoop& loop);
  void takeAcks(ProbeLoop& loop);
  // A tick of one loop: false when the loop has ended.
  bool probeTick(ProbeLoop& loop, TimePoint now);
  // Each acts only while `c` is still the session's connection, so that the
  // loop of a replaced connection ends harmlessly.
  void markProbeValidated(const std::string& peerKey, const std::shared_ptr<Conn>& c);
  void degradePeer(const std::string& peerKey, const std::shared_ptr<Conn>& c, const std::string& reason);
  // True when it removed the session.
  bool closeSession(const std::string& peerKey, const std::shared_ptr<Conn>& c);

  const std::string localKey_;
  const std::vector<std::string> stunServers_;
  const std::shared_ptr<control::SignalClient> signal_;
  const ReadyFunc onReady_;
  const DegradeFunc onDegrade_;
  const logging::LogFunc logf_;
  const ManagerOptions opts_;
  Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable gatherCv_;  // with mu_: a session's gathering ended, or Close
  std::map<std::string, SessionPtr> sessions_;
  bool closed_ = false;
  // closed_ for the receive loops, read for every datagram without mu_.
  std::atomic<bool> closedForRecv_{false};
  std::vector<std::string> excludeIfaces_;
  std::set<std::string> allowedPeers_;
  std::optional<size_t> sessionLimit_;
  std::set<std::string> pastLimit_;  // allowed peers refused by the limit
  // The log lines of signals refused (from or naming a device that is no
  // peer) and of payloads that do not decode (offer, answer, candidate):
  // one per burst, so that a sender that repeats them cannot grow the log
  // by a line each.
  DropLines refusedSignalLines_;
  DropLines undecodedOfferLines_, undecodedAnswerLines_, undecodedCandidateLines_;

  BoundedQueue<Packet> recvCh_{kRecvQueueCapacity};
  Context done_;
  CancelFunc closeDone_;

  std::atomic<uint64_t> sentPackets_{0};
  std::atomic<uint64_t> recvPackets_{0};
  std::atomic<uint64_t> recvQueueDrops_{0};
  DropLines queueFullLines_;  // the log lines of those drops, one per burst
  std::atomic<uint64_t> sendErrors_{0};
  std::atomic<uint64_t> recvErrors_{0};
  std::atomic<uint64_t> probeSent_{0};
  std::atomic<uint64_t> probeAckSent_{0};
  std::atomic<uint64_t> probeAckReceived_{0};
  std::atomic<uint64_t> probeTimeouts_{0};
  std::atomic<uint64_t> probeInvalid_{0};
  std::atomic<uint64_t> maxPacketBytes_{0};
  std::atomic<uint64_t> remoteCandidateDrops_{0};

  std::shared_ptr<TaskCount> tasks_ = std::make_shared<TaskCount>();

  // The probe thread's intake: loops attached since it last looked, and
  // whether it runs.
  struct ProbeIntake {
    std::mutex mu;
    std::vector<std::shared_ptr<ProbeLoop>> added;
    bool running = false;
  };
  ProbeIntake probes_;
  std::unique_ptr<ProbeWake> probeWake_;  // pulsed for an ack of a loop that validates, or a new loop
  ProbeNonceSource probeNonces_;          // the probe thread's alone

  // The callbacks not yet made, and whether their task runs.
  struct CallbackQueue {
    std::mutex mu;
    std::deque<std::function<void()>> waiting;
    bool running = false;
  };
  CallbackQueue callbacks_;
};

// A manager for this device's peer key text. STUN entries without "stun:"
// get it put in front. Without `logf` the process log is used.
std::shared_ptr<Manager> NewManager(std::string localKey, std::vector<std::string> stunServers,
                                    std::shared_ptr<control::SignalClient> signal, ReadyFunc onReady,
                                    DegradeFunc onDegrade, logging::LogFunc logf, ManagerOptions opts = {});

// "stun:" put in front of every entry that lacks it, in order.
std::vector<std::string> ParseSTUNURLs(const std::vector<std::string>& entries);

// The first 12 characters of a key text, or the whole text when shorter:
// how log lines name a peer.
std::string shortKey(std::string_view key);

}  // namespace holvane::ice
