// What the stand-in's log shows of the credentials that requests carry:
// never the credential, only which one it was.
#pragma once

#include <string>
#include <string_view>

namespace holvane::testsupport {

// "sha256:" and the first 12 hex digits of the SHA-256 of `token`: enough
// to tell a run's tokens apart, and to match a logged request with a token
// a test holds.
std::string TokenDigest(std::string_view token);

// `target` (path and query, as received) with the value of each query
// parameter whose name holds "token", "secret" or "password", in any case,
// replaced by the TokenDigest of the value (its escapes undone); every other
// byte as it was. Empty values stay empty.
std::string MaskTarget(std::string_view target);

}  // namespace holvane::testsupport
