// Our client of a DERP relay: one connection to one relay URL, identified
// by the node key.
//
// Connect dials the relay (TCP, then TLS for https with SNI and the
// certificate and host name verified against the system's trust store or
// the file SSL_CERT_FILE names), upgrades the HTTP request to the relay
// protocol and runs its handshake: the relay's key, our sealed ClientInfo,
// and the relay's sealed ServerInfo, which proves that the relay accepted
// us. Then Send writes datagrams addressed to node keys and Recv hands out
// what the relay delivers. The client answers the relay's pings, and counts
// two minutes without a byte from the relay as a dead connection.
//
// A client makes one connection only. Once it fails (the relay closed it, a
// read, write or handshake failed), Send and Recv fail with the cause from
// then on; the owner closes it and makes a new client to reconnect.
//
// Threads: Send from any number of threads, Recv from one, Connect once,
// Close from any thread (it wakes every waiting call). Each client runs one
// I/O thread of its own between Connect and Close.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "derp/nodekey.h"

namespace holvane::derp {

// Receives one formatted log message.
using Logf = std::function<void(std::string_view message)>;

// Whether a client may dial a relay at an address of this host or its link
// (loopback, link-local, unspecified, multicast, and every address of this
// host's interfaces, the tunnel's included, as they are at the dial).
// Relay URLs come from the control plane, and such an address would aim
// the client's requests at a service on this machine or its link, so by
// default it is refused, as ICE refuses such candidates. Local labs and
// tests, whose relays listen on loopback, allow it.
enum class LocalRelays { kRefuse, kAllow };

// What Send, Recv and Connect return once the client has been closed.
extern const Error kErrClientClosed;  // "derp client closed"
// The cause of a Connect that found only addresses of this host or its link
// for the relay while they are refused; its text names the address.
extern const Error kErrUnsafeRelay;  // "derp: rejecting unsafe relay address"

// A datagram the relay delivered, from the node key `source`.
struct ReceivedPacket {
  NodePublic source;
  std::vector<uint8_t> data;  // exactly the datagram
};
// The relay's notices.
struct PeerGoneMessage {
  NodePublic peer;
  uint8_t reason = 0;  // 0: disconnected, 1: not connected to this relay
};
struct HealthMessage {
  std::string problem;  // empty: healthy again
};
struct RestartingMessage {
  std::chrono::milliseconds reconnectIn{0};
  std::chrono::milliseconds tryFor{0};
};
using Message = std::variant<ReceivedPacket, PeerGoneMessage, HealthMessage, RestartingMessage>;

class Client {
 public:
  // A client of `relayURL` ("http://..." or "https://..."), not yet
  // connected. Fails for a URL it cannot use, or when the trust store
  // cannot be read.
  static Result<std::unique_ptr<Client>> New(const NodePrivate& priv, std::string relayURL, Logf logf,
                                             LocalRelays local = LocalRelays::kRefuse);
  ~Client();  // closes
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials and runs the handshake, within `ctx` and at most kConnectTimeout.
  // Fails with "connect to derp relay <url>: <step>: <cause>". Once only.
  // Unless local relays are allowed, the relay's addresses of this host or
  // its link are not dialled; when it has no other, the cause is "derp:
  // rejecting unsafe relay address <address>" (or "getifaddrs: <cause>"
  // when this host's addresses cannot be read).
  Result<void> Connect(const Context& ctx);

  // Queues one datagram (at most 64 KiB) for the node key `dst`. Waits
  // while the client is still connecting, or while the relay is slow and
  // much is queued already; fails once the connection has failed.
  Result<void> Send(const NodePublic& dst, std::span<const uint8_t> pkt);

  // The next datagram or notice, waiting for it. After a failure the
  // messages read before it are handed out first, then the failure.
  Result<Message> Recv();

  // Ends the connection; waiting and later calls fail with kErrClientClosed.
  // Idempotent.
  void Close();

  const std::string& URL() const;
  // The relay's key, known once connected.
  NodePublic ServerKey() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace holvane::derp
