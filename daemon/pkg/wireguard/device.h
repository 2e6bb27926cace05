// The userspace WireGuard device: it reads IP packets from a TUN device,
// encrypts them for the peer that the allowed IPs name and sends them
// through a Bind; it receives datagrams through the Bind, decrypts them and
// writes the packets of authenticated peers to the TUN device. It is
// configured with the configuration protocol's text ("set" and "get").
//
// Threads: one reads the TUN device; one per receive function of the bind;
// a pool encrypts and decrypts batches in parallel; one per peer sends its
// batches in order; one checks received batches in order and writes them to
// the TUN device; a few process handshakes; one runs the timers.
//
// Use: Create, then Up (opens the bind and starts the peers), IpcSet and
// IpcGet at any time, Down, and Close (which also closes the TUN device).
// All public functions are safe to call from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"
#include "tun/device.h"
#include "wireguard/address_watch.h"
#include "wireguard/allowed_ips.h"
#include "wireguard/bind.h"
#include "wireguard/cookie.h"
#include "wireguard/logger.h"
#include "wireguard/noise.h"
#include "wireguard/packet.h"
#include "wireguard/peer.h"
#include "wireguard/ratelimiter.h"
#include "wireguard/timers.h"

namespace holvane::wireguard {

struct DeviceOptions {
  Clock* clock = nullptr;       // the real clock when null
  size_t cryptoWorkers = 0;     // 0: one per processor
  size_t handshakeWorkers = 0;  // 0: up to four
  // While up, follow this host's address changes (AddressWatch) and tell
  // the peers at once where the device is now.
  bool watchAddresses = true;
};

// Detail of an IpcSet error: the errno value (positive) that the
// configuration protocol reports, negated, as "errno=-N".
struct IpcErrno {
  int value;
};
extern const Error kErrDeviceClosed;  // "device closed"

class Device {
 public:
  static std::unique_ptr<Device> Create(std::shared_ptr<tun::Device> tun, std::shared_ptr<Bind> bind, Logger logger,
                                        DeviceOptions opts = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the bind on the configured port and starts the peers. Up on a
  // device that is up does nothing.
  Result<void> Up();
  // Closes the bind and stops the peers (their sessions are dropped).
  Result<void> Down();
  // Down, then closes the TUN device and ends every thread. Idempotent.
  void Close();
  bool IsUp() const { return up_.load(std::memory_order_acquire); }

  // Applies configuration text (key=value lines) on top of the current
  // state. Re-applying the same text changes nothing: the same key keeps
  // the sessions, the same port keeps the socket. Lines are applied in
  // order up to the first bad one, whose error (with IpcErrno) is returned.
  Result<void> IpcSet(std::string_view config);
  // The configuration and state as key=value lines (hex keys), without the
  // final errno line. Fails with kErrDeviceClosed after Close.
  Result<std::string> IpcGet();

  // ---- Used by the peers and the packet path; not part of the public surface. ----
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null while the index names a handshake
  };
  Clock& clock() { return clock_; }
  const Logger& log() const { return log_; }
  TimerService& timers() { return *timers_; }
  Bind& bind() { return *bind_; }
  int mtu() const { return mtu_; }
  Pool<Element>& elements() { return elements_; }
  Pool<Batch>& batches() { return batches_; }
  RingQueue<Batch*>& cryptoQueue() { return cryptoQueue_; }
  // Encrypts or decrypts a batch in place.
  static void EncryptBatch(AeadCipher& cipher, Batch& b);
  static void DecryptBatch(AeadCipher& cipher, Batch& b);
  // The calling thread's cipher context, for batches done inline.
  static AeadCipher& ThreadCipher();
  void FreeElement(Element* e) {
    e->Reset();
    elements_.Put(e);
  }
  // Packet buffers that exist (in use or waiting in the pool).
  size_t ElementsAllocated() const { return elements_.Allocated(); }

  uint32_t NewIndex(const std::shared_ptr<Peer>& peer);
  void SetIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp);
  void DeleteIndex(uint32_t index);
  std::optional<IndexEntry> LookupIndex(uint32_t index) const;

  // Noise glue: messages for and from peers, with the device's identity.
  std::optional<MessageInitiation> CreateMessageInitiation(Peer& peer);
  std::shared_ptr<Peer> ConsumeMessageInitiation(const MessageInitiation& msg);
  std::optional<MessageResponse> CreateMessageResponse(Peer& peer);
  std::shared_ptr<Peer> ConsumeMessageResponse(const MessageResponse& msg);

 private:
  Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<Bind> bind, Logger logger, DeviceOptions opts);
  void start();

  // Packet path (send.cc, receive.cc).
  void tunReader();
  void cryptoWorker();
  void receiveLoop(ReceiveFunc fn);
  void receiveOrdered();
  void processOrdered(Batch* b);  // orderedMu_ held
  void handshakeWorker();
  struct HandshakeItem {
    std::array<uint8_t, kMessageInitiationSize> msg{};
    size_t size = 0;
    EndpointPtr from;
  };
  void handleHandshake(HandshakeItem& item);
  // On receipt of an initiation or response with a valid mac1: whether the
  // device is under load (its handshake queue at least 1/8 full now or
  // within kUnderLoadAfterTime), and then whether the message may go on:
  // it needs a valid mac2 (else its sender gets a cookie reply) and its
  // source must be within the handshake rate.
  bool underLoad();
  bool admitUnderLoad(ByteView msg, const EndpointPtr& from);

  // Our port or address changed: every peer with a session hears from the
  // new one at once (a keepalive), so that it roams to it without waiting
  // for traffic that may never come (a peer that only answers).
  void announceToPeers();

  // Bind lifecycle; ipcMu_ held.
  Result<void> openBindLocked(uint16_t port);
  void closeBindLocked();
  Result<void> upLocked();
  void downLocked();

  // Peers and identity; ipcMu_ held for changes.
  std::shared_ptr<Peer> lookupPeer(const Key& pub) const;
  // A peer has a sender thread of its own: where the system refuses the
  // thread, the peer is not added and the error says so.
  Result<std::shared_ptr<Peer>> newPeerLocked(const Key& pub);
  void removePeerLocked(const std::shared_ptr<Peer>& peer);
  void removeAllPeersLocked();
  void setPrivateKeyLocked(const Key& priv);

  // Configuration text (uapi.cc): the set text's line loop hands each line
  // to the device's or the current peer section's handler.
  struct IpcPeerSection;
  Result<void> ipcSetLocked(std::string_view config);
  Result<void> ipcDeviceLineLocked(std::string_view key, std::string_view value);
  Result<void> ipcPeerLineLocked(IpcPeerSection& section, std::string_view key, std::string_view value);
  std::string ipcGetLocked();

  Clock& clock_;
  Logger log_;
  std::shared_ptr<tun::Device> tun_;
  std::shared_ptr<Bind> bind_;
  const int mtu_;
  const DeviceOptions opts_;

  std::mutex ipcMu_;  // serialises configuration, Up, Down and Close
  bool closed_ = false;
  std::atomic<bool> up_{false};
  uint16_t listenPort_ = 0;  // configured
  uint16_t boundPort_ = 0;   // actually bound while up
  uint32_t fwmark_ = 0;
  std::vector<std::thread> receivers_;
  std::unique_ptr<AddressWatch> addressWatch_;  // while up, when watching

  // Lock order: staticMu_ before peersMu_ (a handshake reads the identity,
  // then looks up its peer); nothing that may start a handshake runs under
  // peersMu_.
  mutable std::shared_mutex staticMu_;
  StaticIdentity identity_;

  mutable std::shared_mutex peersMu_;
  std::map<Key, std::shared_ptr<Peer>> peers_;

  mutable std::shared_mutex indexMu_;
  std::unordered_map<uint32_t, IndexEntry> indices_;

 public:
  AllowedIpTable<std::shared_ptr<Peer>> allowedIps;
  CookieChecker cookieChecker;
  RateLimiter rateLimiter;    // handshakes per source address, under load
  RateLimiter cookieReplies;  // cookie replies per source address and port

 private:
  std::atomic<int64_t> underLoadUntil_{0};

  Pool<Element> elements_;
  Pool<Batch> batches_;
  RingQueue<Batch*> cryptoQueue_{kCryptoQueueSize};
  RingQueue<Batch*> receiveQueue_{kReceiveQueueSize};
  // The ordered stage runs on its own thread, or inline on a receive thread
  // when nothing is queued for it; the lock and the count keep the order.
  std::mutex orderedMu_;
  std::atomic<size_t> orderedPending_{0};
  // A ring of its own items: a flood of handshake messages allocates nothing.
  RingQueue<HandshakeItem> handshakeQueue_{kHandshakeQueueSize};
  std::unique_ptr<TimerService> timers_;
  // Housekeeping in real time, whatever clock the protocol runs on: the
  // pools give back what a burst left unused every kPoolTrimInterval.
  std::unique_ptr<TimerService> housekeeping_;
  std::unique_ptr<Timer> trimPools_;
  std::thread tunThread_;
  std::vector<std::thread> cryptoThreads_;
  std::vector<std::thread> handshakeThreads_;
  std::thread orderedThread_;
};

}  // namespace holvane::wireguard
