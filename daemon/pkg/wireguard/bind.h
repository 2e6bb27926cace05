// The packet transport the device sends and receives WireGuard datagrams
// through. The device sees only these two interfaces, so transports can be
// stacked: a bind may wrap an inner bind, handle the endpoints it knows
// (say "ice://..." or "derp://...") and pass everything else down.
//
// Threads: the device calls Send from several threads at once, runs each
// receive function on a thread of its own, and calls Open, Close, SetMark
// and ParseEndpoint from its configuration thread (never concurrently with
// each other). A bind must be safe for that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"
#include "base/result.h"

namespace holvane::wireguard {

// Returned by a receive function whose bind has been closed: the device then
// ends that receive thread. Any other error is treated as transient.
extern const Error kErrNetClosed;  // "use of closed network connection"

// Where a peer is reached. Endpoints are immutable once handed to the
// device, shared between threads, and compared by their destination text.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Forgets a remembered local source address, if the bind keeps one. The
  // device never calls it on an endpoint it has shared (they are const).
  virtual void ClearSrc() {}
  // The local source address as text; empty when the endpoint keeps none.
  virtual std::string SrcToString() const { return ""; }
  // The destination as text, in the form ParseEndpoint reads back:
  // "192.0.2.1:51820", "[2001:db8::1]:51820", or a transport's own form.
  virtual std::string DstToString() const = 0;
  // The destination as bytes, used to key cookies and rate limits. Any
  // stable encoding unique per destination will do.
  virtual std::string DstToBytes() const = 0;
  // The destination and source IP addresses; invalid when they are not IP
  // addresses (a relay or an ICE connection).
  virtual IpAddr DstIP() const { return IpAddr(); }
  virtual IpAddr SrcIP() const { return IpAddr(); }
};

using EndpointPtr = std::shared_ptr<const Endpoint>;

// Receives up to packets.size() datagrams. Blocks until at least one arrives;
// then fills packets[i] (the first sizes[i] bytes) and eps[i] for each and
// returns their count. A datagram longer than its buffer is dropped (or the
// call fails with EMSGSIZE). After Close it fails with kErrNetClosed.
using ReceiveFunc = std::function<Result<size_t>(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                                                 std::span<EndpointPtr> eps)>;

struct OpenResult {
  std::vector<ReceiveFunc> receivers;
  uint16_t port = 0;  // the port actually bound (when 0 was asked for: the one chosen)
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Starts listening on `port` (0: any free port). Callable again after Close.
  virtual Result<OpenResult> Open(uint16_t port) = 0;
  // Stops listening; receive functions then fail with kErrNetClosed and
  // blocked ones wake. Closing a closed bind does nothing.
  virtual Result<void> Close() = 0;
  // Marks outgoing packets (SO_MARK) for policy routing; 0 clears the mark.
  // Kept across Close and Open.
  virtual Result<void> SetMark(uint32_t mark) = 0;
  // Sends every buffer of `bufs` as one datagram to `ep`, in order.
  virtual Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) = 0;
  // Reads an endpoint text (the form of DstToString).
  virtual Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // How many datagrams a receive function fills and Send takes at most in
  // one call (1 to kMaxBatchSize).
  virtual size_t BatchSize() const = 0;
};

}  // namespace holvane::wireguard
