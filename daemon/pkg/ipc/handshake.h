// The handshake that opens every IPC connection.
//
//   daemon -> client  {"nonce":"<32 lower-case hex digits>"}\n     45 bytes
//   client -> daemon  {"hmac":"<64 lower-case hex digits>"}\n      76 bytes
//   client -> daemon  the RPC stream, straight away
//
// The answer is HMAC-SHA256 under the shared IPC key over the nonce's 32
// hex characters as sent. The daemon sends no acknowledgement: it closes
// the connection on a wrong answer, so a client with a wrong key only sees
// a broken connection at its first RPC.
//
// Neither half reads past its peer's JSON line: the daemon takes the answer
// and its line feed (waiting for it within the deadline, as it may come in
// a segment of its own) with the blanks that arrived with it, never a byte
// of the RPC stream, so the accepted socket goes to gRPC with nothing held
// back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace holvane::ipc {

using namespace std::chrono_literals;

// The IPC key is an HMAC-SHA256 key of 32 bytes.
inline constexpr size_t kHMACKeyLen = 32;
// How long each half of the handshake may take. Connections are admitted one
// at a time, so this also bounds how long a silent client holds up others.
inline constexpr Duration kHandshakeTimeout = 5s;
// 16 random bytes give a nonce that never repeats in practice.
inline constexpr size_t kNonceBytes = 16;
// Far above the 76-byte answer (and the 45-byte challenge): a peer cannot
// make the other side buffer without bound.
inline constexpr size_t kMaxHandshakeValueLen = 4096;

extern const Error kErrInvalidHMAC;                  // "invalid hmac"
extern const Error kErrServerClosedBeforeChallenge;  // "server closed before challenge"

// The 64 lower-case hex digits of HMAC-SHA256(key, nonce).
std::string ComputeHMAC(std::span<const uint8_t> key, std::string_view nonce);

// Equal texts, compared byte for byte without stopping at the first
// difference. Texts of different lengths differ.
bool ConstantTimeEqualHex(std::string_view a, std::string_view b);

// "ipc key has N bytes, want 32" unless the key is 32 bytes.
Result<void> CheckKeyLen(std::span<const uint8_t> key);

// The daemon's half on an accepted socket: challenge, answer, comparison.
// Errors: "send challenge: ...", "recv response: ...", kErrInvalidHMAC, or
// the random source's or the context's error. The caller closes the socket
// on any error.
Result<void> AuthHandshakeServer(int fd, std::span<const uint8_t> key, const Context& ctx,
                                 Duration timeout = kHandshakeTimeout);

// The client's half on a dialled socket: reads the challenge, sends the
// answer and returns at once. Errors: kErrServerClosedBeforeChallenge,
// "recv challenge: ...", "send response: ...".
Result<void> AuthHandshakeClient(int fd, std::span<const uint8_t> key, const Context& ctx,
                                 Duration timeout = kHandshakeTimeout);

}  // namespace holvane::ipc
