// The relay manager: one relay client per relay URL, made by the first
// datagram sent to that URL, and one receive task per client that queues
// what arrives for the WireGuard device (the hybrid bind drains the queue).
// Datagrams from node keys whose relay path is suppressed (their direct
// path is in use) are dropped on arrival, and again when the hybrid bind
// takes them from the queue: one queued before the suppression never
// reaches the device after it.
//
// A client whose connection fails is dropped from the cache by its receive
// task, so the next send to that relay connects afresh; while nothing is
// sent, nothing reconnects (WireGuard's keep-alives and handshakes send
// often enough). A relay that only has addresses of this host or its link
// is refused unless local relays are allowed (client.h), and its refusal is
// logged once: "derp relay <url> refused: <cause>".
//
// What relay URLs can make it hold is bounded: clients of at most
// kMaxRelayClients relays at once (a send to another fails with
// kErrTooManyRelays), and a relay that failed (not reached, refused, a
// failed handshake, a connection lost before it held for
// kRelayConnectionHeld) is not dialled again until its back-off has passed
// (sends to it fail at once meanwhile). Retain forgets the relays and node
// keys that the peer configuration no longer names. Running out of
// descriptors or threads fails the send, never the process.
//
// Threads: Send from any number of threads; SetSuppressed, Retain, Stats,
// Recv and Close from any thread. The manager never calls back into its
// owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/counters.h"
#include "base/queue.h"
#include "base/result.h"
#include "derp/client.h"
#include "derp/nodekey.h"

namespace holvane::derp {

// One datagram that arrived through a relay.
struct Packet {
  std::string Source;    // node-key text of the sender ("nodekey:" + lower-case hex)
  std::string RelayURL;  // the relay it arrived on
  std::vector<uint8_t> Data;
};

// A snapshot of the counters (each read on its own).
struct Stats {
  uint64_t SentPackets = 0;
  uint64_t RecvPackets = 0;
  uint64_t RecvQueueDrops = 0;
  uint64_t SuppressedPackets = 0;
  uint64_t SendErrors = 0;
  uint64_t RecvErrors = 0;
  uint64_t MaxPacketBytes = 0;
};

// The cause of a send to a relay past the kMaxRelayClients in use.
extern const Error kErrTooManyRelays;  // "derp: too many relays"

class Manager {
 public:
  // `local` says whether its clients may dial relays at addresses of this
  // host or its link (client.h); `clock` times the back-off of failed relays.
  Manager(const NodePrivate& priv, Logf logf, LocalRelays local = LocalRelays::kRefuse, Clock& clock = RealClock());
  ~Manager();  // Close, then waits for the receive tasks
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The node-key text of our public key.
  std::string PublicKeyString() const;

  // Sends one datagram through the relay client of `relayURL` to the node
  // key `dstNodeKey` ("nodekey:" + hex), connecting the client first when
  // there is none (within `ctx`). Fails at once, without dialling, while
  // the relay's back-off runs ("derp relay <url>: next try in <d>: <the
  // last failure>"), and for a relay past the kMaxRelayClients in use.
  Result<void> Send(const Context& ctx, const std::string& relayURL, std::string_view dstNodeKey,
                    std::span<const uint8_t> pkt);

  // Drops (true) or admits again (false) what arrives from `nodeKey`. The
  // key is compared as text with the lower-case form PublicKeyString writes.
  void SetSuppressed(const std::string& nodeKey, bool suppressed);
  // Whether what arrives from `nodeKey` is dropped now.
  bool IsSuppressed(const std::string& nodeKey) const;
  // True, with the datagram counted as suppressed, when what comes from
  // `nodeKey` is dropped now: the check on arrival and on hand-over.
  bool DropSuppressed(const std::string& nodeKey);

  // Forgets every relay but `relayURLs` (their clients closed, their
  // back-off and their logged refusal dropped) and the suppression of
  // every node key but `nodeKeys`: what the peer configuration no longer
  // names holds nothing here.
  void Retain(const std::set<std::string>& relayURLs, const std::set<std::string>& nodeKeys);

  // The queue of arrived datagrams (capacity 1024); never closed.
  BoundedQueue<Packet>& Recv() { return recvCh_; }

  derp::Stats Stats() const;

  // Closes and forgets every relay client and back-off. Suppression,
  // counters and the queue stay; a later Send makes a new client.
  Result<void> Close();

 private:
  using ClientPtr = std::shared_ptr<Client>;
  struct RecvTask {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  // One relay in use: its client (none between a failure and the next
  // dial), and its back-off.
  struct Relay {
    ClientPtr client;
    unsigned failures = 0;      // since the last connection that held
    TimePoint retryAt{};        // no dial before
    std::optional<Error> last;  // the failure that set retryAt
    std::optional<TimePoint> connectedAt;
    bool refusalLogged = false;  // kErrUnsafeRelay, said once
  };

  Result<ClientPtr> client(const Context& ctx, const std::string& relayURL);
  // The failure `cause` of `relay`'s client `c` (the client dropped, its
  // back-off set), unless the relay was forgotten or has another client
  // meanwhile. mu_ held.
  void failedLocked(const std::string& relayURL, const ClientPtr& c, const Error& cause);
  Result<void> startRecvLoop(const std::string& relayURL, ClientPtr c);
  void recvLoop(const std::string& relayURL, const ClientPtr& c);

  const NodePrivate priv_;
  const Logf logf_;
  const LocalRelays local_;
  Clock& clock_;

  mutable std::mutex mu_;  // relays_ and suppressed_
  // At most kMaxRelayClients, by URL (compared exactly).
  std::map<std::string, Relay> relays_;
  std::set<std::string> suppressed_;

  BoundedQueue<Packet> recvCh_;

  std::atomic<uint64_t> sentPackets_{0};
  std::atomic<uint64_t> recvPackets_{0};
  std::atomic<uint64_t> recvQueueDrops_{0};
  DropLines queueFullLines_;  // the log lines of those drops, one per burst
  std::atomic<uint64_t> suppressedPackets_{0};
  std::atomic<uint64_t> sendErrors_{0};
  std::atomic<uint64_t> recvErrors_{0};
  std::atomic<uint64_t> maxPacketBytes_{0};

  std::mutex tasksMu_;  // never held with mu_
  std::list<RecvTask> tasks_;
};

}  // namespace holvane::derp
