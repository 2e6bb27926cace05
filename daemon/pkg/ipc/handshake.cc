#include "ipc/handshake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json_writer.h"
#include "ipc/socket_io.h"

namespace holvane::ipc {

const Error kErrInvalidHMAC = Error::Named("invalid hmac");
const Error kErrServerClosedBeforeChallenge = Error::Named("server closed before challenge");

namespace {

IOBounds boundsFor(const Context& ctx, Duration timeout) {
  return IOBounds{std::chrono::steady_clock::now() + timeout, ctx};
}

// {"<key>":"<value>"} and a line feed.
std::string jsonLine(const char* key, const std::string& value) {
  nlohmann::ordered_json obj;
  obj[key] = value;
  // A one-string object always encodes.
  return EncodeJson(obj).value() + "\n";
}

// Reads one JSON object from the socket and returns the text member `key`
// ("" when absent). Other members are ignored.
Result<std::string> readMember(int fd, const IOBounds& bounds, const char* key) {
  auto text = ReadJsonValue(fd, bounds, kMaxHandshakeValueLen);
  if (!text) return Fail(text.error());
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail(Error("malformed JSON"));
  if (!value.is_object()) return Failf("JSON {} where an object was expected", value.type_name());
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("JSON {} in \"{}\" where a string was expected", it->type_name(), key);
  return it->get<std::string>();
}

}  // namespace

std::string ComputeHMAC(std::span<const uint8_t> key, std::string_view nonce) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(nonce.data()),
       nonce.size(), mac, &len);
  return HexEncode(std::span<const uint8_t>(mac, len));
}

bool ConstantTimeEqualHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Result<void> CheckKeyLen(std::span<const uint8_t> key) {
  if (key.size() != kHMACKeyLen) return Failf("ipc key has {} bytes, want {}", key.size(), kHMACKeyLen);
  return Ok();
}

Result<void> AuthHandshakeServer(int fd, std::span<const uint8_t> key, const Context& ctx, Duration timeout) {
  uint8_t raw[kNonceBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail(Error("read random nonce: random source failed"));
  std::string nonce = HexEncode(std::span<const uint8_t>(raw, sizeof raw));
  const std::string challenge = jsonLine("nonce", nonce);

  // The deadline is the client's: it starts once the challenge is ready.
  // The first nonce of a process seeds the random generator, which on a
  // loaded machine took longer than a short deadline.
  IOBounds bounds = boundsFor(ctx, timeout);
  if (auto sent = SendAll(fd, challenge, bounds); !sent) return Fail("send challenge", sent.error());

  auto answer = readMember(fd, bounds, "hmac");
  if (!answer) return Fail("recv response", answer.error());

  if (!ConstantTimeEqualHex(ComputeHMAC(key, nonce), *answer)) return Fail(kErrInvalidHMAC);

  // The answer's line feed, wherever it arrives; the RPC stream after it
  // stays on the socket.
  SkipLineEnd(fd, bounds);
  return Ok();
}

Result<void> AuthHandshakeClient(int fd, std::span<const uint8_t> key, const Context& ctx, Duration timeout) {
  IOBounds bounds = boundsFor(ctx, timeout);

  auto nonce = readMember(fd, bounds, "nonce");
  if (!nonce) {
    if (nonce.error().Is(kErrEndBeforeValue)) return Fail(kErrServerClosedBeforeChallenge);
    return Fail("recv challenge", nonce.error());
  }

  if (auto sent = SendAll(fd, jsonLine("hmac", ComputeHMAC(key, *nonce)), bounds); !sent) {
    return Fail("send response", sent.error());
  }
  // The challenge's line feed: gRPC must see the daemon's first frame first.
  DropArrivedBlanks(fd);
  return Ok();
}

}  // namespace holvane::ipc
