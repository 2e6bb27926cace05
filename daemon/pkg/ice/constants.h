// The numbers of the ICE agent, each with the reason for its value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace holvane::ice {

using namespace std::chrono_literals;

// How long Dial and Accept wait for a working pair. A check list between
// two peers that can reach each other succeeds within a second even behind
// NATs; one that cannot fails after about 7 s, and the caller then falls
// back to a relay, so waiting longer only delays that.
inline constexpr auto kCheckTimeout = 10s;

// Resolving a STUN host name must not hold up making an agent: past this
// the entry is skipped, as one that does not resolve.
inline constexpr auto kStunResolveTimeout = 2s;

// The STUN port when an entry names none (the standard one).
inline constexpr uint16_t kDefaultStunPort = 3478;

// Datagrams that arrived on a connection and wait for its reader. The
// receive callback runs on the shared event thread and must never wait, so
// a full queue drops; the reader (the manager's receive loop) drains it at
// once into its own queue of the same size.
inline constexpr size_t kConnQueueCapacity = 1024;

// Every agent carries one stream with one component: the datagram path.
inline constexpr unsigned kComponentId = 1;

// Send and receive buffers of the socket a connection uses, as large as
// the native UDP bind's: the one event loop thread reads every agent's
// socket, and a burst that arrives while it is busy must wait in the
// kernel rather than be dropped (TCP in the tunnel takes each loss as
// congestion).
inline constexpr size_t kSocketBufferSize = 7 << 20;

// ---- The manager. ----

// The longest wait for local gathering before an offer or answer goes out:
// host candidates come at once and a STUN answer within a round trip, so
// a server that has not answered by then is not waited for; the late
// candidates follow in a "candidate" message.
inline constexpr auto kGatherWait = 5s;
// Each offer, answer and candidate send: a signalling channel that cannot
// take one small message in this time is down, and the next StartPeer
// tries again.
inline constexpr auto kSignalTimeout = 5s;
// The largest datagram read from an ICE connection (the largest UDP payload).
inline constexpr size_t kRecvBufferSize = 65535;
// WireGuard datagrams that arrived on ICE connections and wait for the
// device; a full queue drops, so a stalled device never stalls a receive
// loop.
inline constexpr size_t kRecvQueueCapacity = 1024;

}  // namespace holvane::ice
