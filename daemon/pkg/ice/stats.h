// A snapshot of the ICE manager's counters, each read on its own. The daemon
// copies the first eleven in this order into its transport statistics.
#pragma once

#include <cstdint>

namespace holvane::ice {

struct Stats {
  uint64_t SentPackets = 0;       // WireGuard datagrams written by Send (probe frames not counted)
  uint64_t RecvPackets = 0;       // WireGuard datagrams put on the receive queue
  uint64_t RecvQueueDrops = 0;    // WireGuard datagrams dropped at a full receive queue
  uint64_t SendErrors = 0;        // Send without a connection or with a failed write; failed probe writes
  uint64_t RecvErrors = 0;        // connections whose read failed (not those ended by the manager's Close)
  uint64_t ProbeSent = 0;         // probe requests written
  uint64_t ProbeAckSent = 0;      // probe acks written
  uint64_t ProbeAckReceived = 0;  // probe acks handed to a probe loop
  uint64_t ProbeTimeouts = 0;     // probe loops ended by the confirm deadline or lost liveness
  uint64_t ProbeInvalid = 0;      // malformed, unknown or unqueueable probe frames; unknown nonces
  uint64_t MaxPacketBytes = 0;    // the largest WireGuard datagram sent or received
  // Remote candidates a session's agent did not take: past its limit
  // (kMaxRemoteCandidates), refused (unparsable, an unsafe address), or for
  // a peer without a session.
  uint64_t RemoteCandidateDrops = 0;
};

}  // namespace holvane::ice
