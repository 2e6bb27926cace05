// The PKCE pair of a sign-in (RFC 7636, method S256): a random verifier
// that the bridge keeps, and its challenge, which the sign-in pages see.
// Only the bridge that holds the verifier can trade the code those pages
// hand out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace holvane::bridge {

// Random bytes behind a verifier: 48 encode to 64 characters of the
// base64url alphabet, inside RFC 7636's 43 to 128.
inline constexpr size_t kPKCEVerifierBytes = 48;

struct PKCEPair {
  std::string verifier;   // base64url without padding, 64 characters
  std::string challenge;  // pkceChallenge(verifier), 43 characters
};

// A new pair from the secure random source; its failure is returned.
Result<PKCEPair> newPKCE();

// base64url without padding of the SHA-256 of the verifier's characters.
std::string pkceChallenge(std::string_view verifier);

}  // namespace holvane::bridge
