/*
 * Rewrites request targets for logging: MaskTarget walks the query pair by pair, secretName
 * decides by the name, and TokenDigest stands in for the value. Since the digest depends on the
 * value alone, equal tokens give equal marks.
 */
#include "testsupport/standin/log_masks.h"

#include <openssl/sha.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/url.h"

namespace holvane::testsupport {

namespace {

// Parameter names that carry a credential: the signalling connection's
// "token", and the like.
constexpr std::string_view kSecretNameParts[] = {"token", "secret", "password"};

bool secretName(std::string_view rawName) {
  // Escapes are undone first, so "%74oken" matches as "token"; a name that cannot be unescaped is
  // compared raw.
  std::string name = ToLower(Unescape(rawName, true).value_or(std::string(rawName)));
  for (std::string_view part : kSecretNameParts) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string TokenDigest(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return "sha256:" + HexEncode(std::string_view(reinterpret_cast<char*>(digest), 6));
}

std::string MaskTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    // "/ws?token=abc&x=1" keeps "token=" and "&x=1" and swaps only "abc"; a pair without "=" or
    // with nothing after it is copied as is.
    if (eq != std::string_view::npos && eq + 1 < pair.size() && secretName(pair.substr(0, eq))) {
      std::string_view raw = pair.substr(eq + 1);
      out.append(pair.substr(0, eq + 1)).append(TokenDigest(Unescape(raw, true).value_or(std::string(raw))));
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace holvane::testsupport
