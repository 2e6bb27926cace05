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

}  // namespace holvane::ice
