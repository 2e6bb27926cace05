// Removal of secrets from text before it is logged or printed.
#pragma once

#include <string>
#include <string_view>

namespace holvane::logging {

// `s` with, in this order:
//   1. device tokens (the device-token prefix and 16 or more of
//      [A-Za-z0-9_-], between word boundaries) -> "[REDACTED_DEVICE_TOKEN]";
//   2. JWTs ("eyJ" + 8 or more base64url characters, ".", more, and an
//      optional third part) -> "[REDACTED_JWT]";
//   3. what follows "bearer" and white space, in any case -> "[REDACTED]",
//      keeping the word and the space as written;
//   4. what follows "token=", in any case -> "[REDACTED]".
// Rule 2 runs before rule 3, so "Bearer <jwt>" ends as "Bearer [REDACTED_JWT]".
std::string Redact(std::string_view s);

}  // namespace holvane::logging
