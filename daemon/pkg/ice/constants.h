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

// The most remote candidates one agent takes from its peer, those held for
// the peer's credentials and those added after them together (the ICE
// library keeps the same number of peer-reflexive candidates per
// component). A device sends one host candidate per address and one
// server-reflexive candidate per STUN server, so an honest peer stays far
// below it; what a peer sends past it only costs memory and checks, and
// is dropped and counted.
inline constexpr size_t kMaxRemoteCandidates = 25;

// Descriptors an agent holds of its own: the ICE library's wake-up
// descriptor of its component. Gathering adds one socket per local address.
inline constexpr size_t kAgentDescriptors = 1;
// An agent is made only while at least this many descriptors are free:
// GLib ends the process when it cannot make the agent's wake-up
// descriptor, and the agent's sockets and the rest of the process (a relay
// connection, an RPC, a control-plane call) need some after it.
inline constexpr size_t kAgentDescriptorHeadroom = 32;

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

// ---- The probe protocol: frames on every connection, which decide whether
// a direct path may carry the peer's traffic and then watch its health. ----

// Every probe frame begins with these 22 bytes: a zero byte, the protocol's
// name and version, a zero byte. A WireGuard datagram begins with its
// message type (1 to 4), never with a zero byte, so the two never mix.
inline constexpr uint8_t kProbeMagic[22] = {0x00, 'h', 'o', 'l', 'v', 'a', 'n', 'e', '-', 'i', 'c',
                                            'e',  '-', 'p', 'r', 'o', 'b', 'e', '-', 'v', '1', 0x00};
inline constexpr uint8_t kProbeKindRequest = 1;
inline constexpr uint8_t kProbeKindAck = 2;
// Random bytes chosen by the requester, repeated by the ack: enough that a
// stale or forged ack never matches by chance.
inline constexpr size_t kProbeNonceLen = 16;
// Magic, kind, nonce.
inline constexpr size_t kProbeFrameLen = sizeof kProbeMagic + 1 + kProbeNonceLen;

// A request every 250 ms: four a second tell a working path from a lossy
// one within the confirm window, at a cost of 39 bytes each.
inline constexpr auto kProbeInterval = 250ms;
// A path is validated no sooner than 3 s after its first probe, with at
// least 8 answered and at least 60 % of those sent: one lucky burst on a
// path that loses half its datagrams does not make it the tunnel's path.
inline constexpr auto kProbeConfirmWindow = 3s;
inline constexpr int kProbeConfirmMinAcks = 8;
inline constexpr int kProbeConfirmMinPct = 60;
// An unvalidated connection is given up after 10 s (the relay carries the
// peer meanwhile).
inline constexpr auto kProbeConfirmDeadline = 10s;
// A validated path that has answered nothing for 1.5 s (six requests) has
// failed: the peer goes back to its relay.
inline constexpr auto kProbeLivenessTimeout = 1500ms;
// Unanswered requests are forgotten after 3 s; an ack that comes later is
// not a sample of this path's round trip any more.
inline constexpr auto kProbePendingAge = 3s;
// Request nonces are drawn from the kernel this many bytes at a time (16
// nonces): a tick of a mesh's probe thread needs one per peer, and a system
// call for each was a good part of what the tick cost. The kernel fills up
// to 256 bytes in one piece once its pool is ready.
inline constexpr size_t kProbeNonceBatch = 256;
// Acks waiting for their probe loop: taken at once while it validates, at
// the next tick (one or two acks, one request a tick) once validated, so a
// full queue means acks nobody asked for.
inline constexpr size_t kProbeAckQueue = 8;

}  // namespace holvane::ice
