/*
 * Makes the verifier and challenge of a sign-in from OpenSSL's random source and SHA-256. The
 * challenge is hashed from the encoded verifier text, not from the raw bytes, since the server
 * repeats the hash over the text it receives.
 */
#include "holvane-desktop-bridge/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "base/encoding.h"

namespace holvane::bridge {

Result<PKCEPair> newPKCE() {
  std::array<uint8_t, kPKCEVerifierBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return Fail(Error("random source failed"));
  PKCEPair pair;
  pair.verifier = Base64RawURLEncode(raw);
  pair.challenge = pkceChallenge(pair.verifier);
  return pair;
}

std::string pkceChallenge(std::string_view verifier) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size(), digest.data());
  return Base64RawURLEncode(digest);
}

}  // namespace holvane::bridge
