// Minisign signatures, checked with libsodium.
//
// A public key is the key file's text ("untrusted comment: …" and a line of
// Base64 holding "Ed", the 8-byte key id and the 32-byte Ed25519 key); the
// application's configuration carries that text once more in Base64. A
// signature file holds four lines: an untrusted comment, Base64 of the
// algorithm ("ED": Ed25519 over the BLAKE2b-512 digest of the file; "Ed":
// over the file itself), the key id and the 64-byte signature, then the
// trusted comment and Base64 of the global signature, which covers the
// signature and the trusted comment together.
//
// Only prehashed ("ED") signatures are accepted: the file is then hashed as
// it arrives and never needs to be signed over as a whole.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace holvane::desktop::updater {

using KeyID = std::array<uint8_t, 8>;
using Digest = std::array<uint8_t, 64>;

struct MinisignKey {
  KeyID id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  // "ED" or "Ed".
  std::string algorithm;
  KeyID keyID{};
  std::array<uint8_t, 64> signature{};
  std::string trustedComment;
  std::array<uint8_t, 64> globalSignature{};
};

// The configuration's form: Base64 of the public key file.
Result<MinisignKey> ParseConfiguredKey(std::string_view base64);
// The key file's text itself.
Result<MinisignKey> ParseKeyFile(std::string_view text);

// A signature file's text (a .minisig file).
Result<MinisignSignature> ParseSignature(std::string_view text);

// BLAKE2b-512 over a file that arrives in pieces.
class FileHasher {
 public:
  FileHasher();
  void Update(std::string_view piece);
  Digest Finish();

 private:
  crypto_generichash_state state_;
};

// Checks `sig` over the file whose digest is `digest` against `key`: the
// algorithm, the key id, the signature and the global signature. Gives the
// trusted comment, which only then may be believed.
Result<std::string> Verify(const MinisignKey& key, const MinisignSignature& sig, const Digest& digest);

}  // namespace holvane::desktop::updater
