// The protocol's fixed numbers and this device's own limits, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace holvane::wireguard {

using namespace std::chrono_literals;

// --- Time and message limits of the protocol (every peer relies on them) ---

// A session is renewed after this many messages or this much time.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
// Counters from here on are never used: the top of the counter space stays
// out of reach of the replay window (2^64 - 2^13 - 1).
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);
inline constexpr auto kRekeyAfterTime = 120s;
// A keypair older than this neither sends nor receives.
inline constexpr auto kRejectAfterTime = 180s;
// Handshakes are retried every kRekeyTimeout for kRekeyAttemptTime.
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr int kMaxTimerHandshakes = kRekeyAttemptTime / kRekeyTimeout;
// Up to this much random delay spreads retransmissions of many peers.
inline constexpr auto kRekeyTimeoutJitterMax = 334ms;
inline constexpr auto kKeepaliveTimeout = 10s;
// The initiator renews a session on receive before the peer would reject it.
inline constexpr auto kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
// Keys are erased once nothing could use them any more.
inline constexpr auto kZeroKeyMaterialAfter = kRejectAfterTime * 3;
// At most one initiation per peer is accepted in this interval (flood guard).
inline constexpr auto kHandshakeInitiationRate = 20ms;
// The cookie secret is renewed, and a received cookie expires, after this.
inline constexpr auto kCookieRefreshTime = 120s;

// --- Message layout ---

inline constexpr uint32_t kMessageInitiationType = 1;
inline constexpr uint32_t kMessageResponseType = 2;
inline constexpr uint32_t kMessageCookieReplyType = 3;
inline constexpr uint32_t kMessageTransportType = 4;

inline constexpr size_t kMessageInitiationSize = 148;
inline constexpr size_t kMessageResponseSize = 92;
inline constexpr size_t kMessageCookieReplySize = 64;
inline constexpr size_t kMessageTransportHeaderSize = 16;
inline constexpr size_t kPoly1305TagSize = 16;
inline constexpr size_t kMessageTransportOverhead = kMessageTransportHeaderSize + kPoly1305TagSize;
inline constexpr size_t kMessageKeepaliveSize = kMessageTransportOverhead;
// Plaintext is padded to a multiple of this (never past the MTU).
inline constexpr size_t kPaddingMultiple = 16;
// The largest datagram the device handles: the largest UDP payload.
inline constexpr size_t kMaxMessageSize = 65535;
inline constexpr size_t kMaxContentSize = kMaxMessageSize - kMessageTransportOverhead;

// --- This device's own sizes ---

// Packets per batch handed to a bind or read from the TUN device; also the
// largest batch a bind may ask for.
inline constexpr size_t kMaxBatchSize = 128;
// Packets kept per peer while it has no session (the oldest go first).
inline constexpr size_t kMaxStagedPackets = 128;
// Received handshake messages waiting for a handshake worker. A queue at
// least 1/8 full means the device is under load and asks for cookies.
inline constexpr size_t kHandshakeQueueSize = 1024;
inline constexpr size_t kUnderLoadQueueLength = kHandshakeQueueSize / 8;
inline constexpr auto kUnderLoadAfterTime = 1s;
// Batches waiting for encryption or decryption, device-wide. Every batch
// in it also waits in a send queue or the receive queue, which bound it.
inline constexpr size_t kCryptoQueueSize = 256;
// Batches waiting for their turn to be sent, per peer. A full queue drops
// the batch, so one slow path never stalls the other peers.
inline constexpr size_t kPeerSendQueueSize = 32;
// Batches waiting to be checked and written to the TUN device, device-wide:
// enough to keep every crypto worker busy on full batches. A full queue
// holds the receive threads, so a flood waits in the socket (and is dropped
// there by the system) instead of in the device's memory.
inline constexpr size_t kReceiveQueueSize = 32;

// Packet buffers in use at most. Each element maps the largest datagram,
// but only the pages a packet touches are resident: one page for a packet
// up to about 4 KB (every datagram on a 1500-byte path). In use at once:
//  - inbound: what each receive thread holds for its next read, plus the
//    full batches of the receive queue (a flood makes every batch full);
//  - outbound: what the TUN reader holds for its next read, and per peer
//    its staged packets and its send queue's batches;
//  - a handshake message in flight now and then (a few per peer).
inline constexpr size_t kMaxInboundElements(size_t receiveThreads) {
  return (receiveThreads + kReceiveQueueSize) * kMaxBatchSize;
}
inline constexpr size_t kMaxOutboundElements(size_t peers) {
  return kMaxBatchSize + peers * (kMaxStagedPackets + kPeerSendQueueSize * kMaxBatchSize);
}
// Buffers and batches that a burst left unused go back to the system: at
// every interval, the pools free what lay unused through the whole of it,
// keeping enough for a TUN read and a receive of full batches.
inline constexpr auto kPoolTrimInterval = 1s;
inline constexpr size_t kElementPoolReserve = 2 * kMaxBatchSize;
inline constexpr size_t kBatchPoolReserve = 16;
// Batches up to this size are encrypted or decrypted on the thread that
// made them when the crypto workers are idle: handing a few packets to
// another thread costs more time than the work itself, and adds latency.
inline constexpr size_t kInlineCryptoMaxBatch = 16;
// With receive coalescing (UDP GRO) datagrams of one sender arrive joined,
// up to the largest datagram per message: each receive thread reads this
// many such messages at once into buffers of its own (512 KiB, resident
// only where touched), then cuts them into the device's elements, so the
// element bounds above hold as they are.
inline constexpr size_t kGroMessages = 8;
// Handshake messages per second per source address, with a small burst.
inline constexpr int kHandshakesPerSecond = 20;
inline constexpr int kHandshakeBurst = 5;
// Sources a rate limiter follows at once (about 100 bytes each); quiet
// ones are dropped every second.
inline constexpr size_t kRateLimiterMaxSources = size_t{1} << 14;
inline constexpr size_t kMaxPeers = 1 << 16;

}  // namespace holvane::wireguard
