// The numbers of the relay path, each with the reason for its value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace holvane::derp {

using namespace std::chrono_literals;

// ---- The relay protocol (fixed by the standard relays we talk to). ----

// The protocol version we speak: received packets carry their source key.
inline constexpr int kProtocolVersion = 2;
// Every frame starts with a type byte and a big-endian payload length.
inline constexpr size_t kFrameHeaderSize = 5;
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;    // crypto_box nonce
inline constexpr size_t kBoxOverhead = 16;  // crypto_box tag
// The largest datagram a relay forwards; larger sends close the connection.
inline constexpr size_t kMaxPacketSize = 64 << 10;
// A received frame larger than this is a broken or hostile relay.
inline constexpr size_t kMaxFrameSize = 1 << 20;
// ServerKey: 8 bytes of magic and the relay's key, perhaps more later.
inline constexpr size_t kServerKeyMinSize = 8 + kKeySize;
// ClientInfo: our key, the nonce and at least the box's tag; relays refuse
// more than 256 KiB.
inline constexpr size_t kClientInfoMinSize = kKeySize + kNonceSize;
inline constexpr size_t kClientInfoMaxSize = 256 << 10;
// Ping and Pong carry 8 opaque bytes; relays accept up to 1000.
inline constexpr size_t kPingSize = 8;
inline constexpr size_t kPingMaxSize = 1000;

// "DERP" followed by U+1F511 in UTF-8: the start of every ServerKey frame.
inline constexpr uint8_t kMagic[8] = {0x44, 0x45, 0x52, 0x50, 0xf0, 0x9f, 0x94, 0x91};

// What we tell the relay about ourselves: our version, and that we answer pings.
inline constexpr const char* kClientInfoJSON = R"({"version":2,"CanAckPings":true})";

enum class FrameType : uint8_t {
  kServerKey = 0x01,
  kClientInfo = 0x02,
  kServerInfo = 0x03,
  kSendPacket = 0x04,
  kRecvPacket = 0x05,
  kKeepAlive = 0x06,
  kNotePreferred = 0x07,
  kPeerGone = 0x08,
  kPeerPresent = 0x09,
  kForwardPacket = 0x0a,
  kWatchConns = 0x10,
  kClosePeer = 0x11,
  kPing = 0x12,
  kPong = 0x13,
  kHealth = 0x14,
  kRestarting = 0x15,
};

// ---- Our client's timing. ----

// DNS, TCP, TLS, the upgrade and the relay handshake together, as the
// standard client allows; a caller's context may cut it shorter.
inline constexpr auto kConnectTimeout = 10s;
// Relays send a keep-alive every 60 s (plus up to 5 s of jitter), so two
// missed ones mean the connection is dead.
inline constexpr auto kReadTimeout = 120s;
// How long one write to the relay may take before the connection is
// declared dead; a relay that stops reading must not hold senders forever.
inline constexpr auto kWriteTimeout = 10s;
// Bytes of frames waiting for the relay before senders wait for room: about
// as much as a socket's send buffer, so a burst never waits, while a relay
// that stops reading makes senders wait rather than grow memory.
inline constexpr size_t kMaxPendingWrite = 1 << 20;
// Messages read from the relay and not yet taken by Recv before the client
// stops reading (TCP then holds the relay back): a little over one full
// receive batch of the device.
inline constexpr size_t kInboxCapacity = 512;
// Bytes asked of one socket read.
inline constexpr size_t kReadChunk = 64 << 10;

// ---- The relay manager and the hybrid bind. ----

// Datagrams that arrived through relays and wait for the WireGuard device;
// a full queue drops, so a stalled device never stalls the relay clients.
inline constexpr size_t kRecvQueueCapacity = 1024;
// One send batch of the hybrid bind may take this long, connecting a new
// relay client included.
inline constexpr auto kSendBatchTimeout = 5s;

// The most relays a manager keeps clients of (and a peer configuration
// may have in use) at once. Relay URLs come from the control plane, one
// per peer if it likes, and each client holds kDescriptorsPerRelayClient
// descriptors and kThreadsPerRelayClient threads: unbounded, a list of
// 1,024 relays ran the daemon out of descriptors. A mesh uses its home
// relays, one per region its members live in, so a handful; 16 leaves
// room for a group spread over every region a relay service has, at 64
// descriptors and 48 threads.
inline constexpr size_t kMaxRelayClients = 16;
// What one connected client holds: its socket, and its I/O context's
// epoll, eventfd and timerfd descriptors; and at most three threads: its
// I/O thread, the manager's receive task for it and, for a relay named by
// host name, the I/O context's resolver thread.
inline constexpr size_t kDescriptorsPerRelayClient = 4;
inline constexpr size_t kThreadsPerRelayClient = 3;

// A relay that cannot be reached, refuses us or fails the handshake is
// not dialled again for kRelayRetryFirst, then for twice as long after
// each further failure, up to kRelayRetryMax: WireGuard sends to each peer
// every few seconds, and each send dialled its failing relay again (a
// thousand relays that refuse were dialled over 200 times a second, a
// scan of whoever they name). A minute at most
// brings a relay that comes back into use soon enough for the peers that
// waited on it (their WireGuard handshakes retry every 5 s anyway).
inline constexpr auto kRelayRetryFirst = 1s;
inline constexpr auto kRelayRetryMax = 60s;
// A connection counts as a success, which lets the next failure start the
// back-off afresh, once it has held this long: a relay that completes the
// handshake and drops us at once is failing as much as one that refuses.
inline constexpr auto kRelayConnectionHeld = 60s;

}  // namespace holvane::derp
