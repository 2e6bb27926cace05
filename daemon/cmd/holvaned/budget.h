// How large a network the daemon takes, how many of its peers get a direct
// path at once and what its relay clients take (their bound is the relay
// manager's, derp/constants.h): the numbers, each with why it has its
// value, and the budget they give with the process's limits. Past them a
// peer is dropped from the configuration, stays on its relay or has no
// relay, and the daemon says so;
// nothing a control plane or a member can list makes it run out of
// descriptors or threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "derp/constants.h"

namespace holvane::daemon {

// The most peers a configuration may list: past it the places are shared
// between the users listed (peer_share.h) and the rest dropped, with a log
// line. The groups the system serves are far smaller;
// at this size entering the network takes about 0.3 s and a status call
// tens of milliseconds at most (the scale benchmark's -limit measures it),
// while each peer costs a route, a WireGuard peer with its thread and, on
// the relay, a handshake every few seconds until it answers.
inline constexpr size_t kMaxNetworkPeers = 1024;
// The line that says whose devices were dropped names the three users who
// lost the most, the one who pushed the others out among them, and counts
// the rest; each user id is cut to 64 bytes (ids are names or UUIDs of 36
// characters), so the control plane's texts make no longer a line.
inline constexpr size_t kDroppedUsersNamed = 3;
inline constexpr size_t kDroppedUserIDShown = 64;

// The most direct paths (ICE sessions) at once, whatever the limits allow:
// one event thread carries every session's checks, keep-alives and probes
// (four a second each), and an attempt runs up to three threads of its own
// for a few seconds (kThreadsPerAttempt), so 256 attempts at once are about
// 768 threads. The peers past it stay on their relay.
inline constexpr size_t kMaxDirectPaths = 256;

// What the relay clients hold at most: derp::kMaxRelayClients of them, each
// with its connection and I/O context (derp/constants.h).
inline constexpr uint64_t kRelayClientDescriptors = derp::kMaxRelayClients * derp::kDescriptorsPerRelayClient;
inline constexpr uint64_t kRelayClientThreads = derp::kMaxRelayClients * derp::kThreadsPerRelayClient;

// Descriptors kept for everything but the sessions: the relay clients,
// and 128 for the IPC socket and its connections, the tunnel, the
// WireGuard sockets, netlink, the control-plane connections, the
// signalling channel, log files. A daemon with a few peers and one relay
// holds about 40; the rest is headroom for callers and reconnections.
inline constexpr uint64_t kDescriptorReserve = 128 + kRelayClientDescriptors;

// Threads of one session while an attempt runs: its offer or answer task,
// the agent's candidate report, and the dial or accept. A settled direct
// path has none of its own.
inline constexpr uint64_t kThreadsPerAttempt = 3;
// Threads kept for the rest of the daemon where the user's thread limit
// binds: a WireGuard peer has a sender thread of its own, so the largest
// network takes kMaxNetworkPeers; the relay clients theirs; 256 more are
// for the RPCs, the connection's loops, the WireGuard device's workers,
// the report senders, and the user's other processes. (A peer whose thread
// the system refuses all the same is not added, and the apply fails with
// why.)
inline constexpr uint64_t kThreadReserve = kMaxNetworkPeers + kRelayClientThreads + 256;

// Connectivity reports sent at once, and waiting for that: a mesh poll
// reports every peer of the network, and one thread and one control-plane
// connection for each would at this size be a thousand of each every 30 s.
// Eight senders take a poll's reports in a few seconds; the queue holds two
// polls' worth, and what does not fit is dropped (the next poll reports
// afresh).
inline constexpr size_t kReportSenders = 8;
inline constexpr size_t kReportQueueCapacity = 2 * kMaxNetworkPeers;

// The direct paths the limits hold: `descriptors` less the reserve, at
// `perSession` descriptors a session (ice::AgentDescriptors); `threads` (the
// user's limit, none where it does not bind) less its reserve, at
// kThreadsPerAttempt a session; and at most kMaxDirectPaths. 0 when the
// limits leave no room.
size_t directPathBudget(uint64_t descriptors, std::optional<uint64_t> threads, size_t perSession);

}  // namespace holvane::daemon
