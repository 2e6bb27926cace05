#include "ice/endpoint.h"

#include <fmt/format.h>

#include "base/encoding.h"

namespace holvane::ice {

Result<std::string> EndpointString(std::string_view peerPublicKey) {
  auto raw = Base64Decode(peerPublicKey);
  if (!raw) return Fail("decode peer public key", raw.error());
  return std::string(kEndpointPrefix) + Base64RawURLEncode(*raw);
}

// text_ is computed from peerPublicKey_, so that member must stay declared first: members are
// initialised in declaration order.
Endpoint::Endpoint(std::string peerPublicKey)
    : peerPublicKey_(std::move(peerPublicKey)), text_(EndpointString(peerPublicKey_).value_or("")) {}

Result<std::shared_ptr<Endpoint>> ParseEndpointString(std::string_view s) {
  if (!s.starts_with(kEndpointPrefix)) return Fail(Error("not an ice endpoint"));
  auto raw = Base64RawURLDecode(s.substr(kEndpointPrefix.size()));
  if (!raw) return Fail("decode ice endpoint", raw.error());
  if (raw->size() != kEndpointKeyBytes) {
    return Fail(Error(fmt::format("ice endpoint public key has {} bytes, want {}", raw->size(), kEndpointKeyBytes)));
  }
  return std::make_shared<Endpoint>(Base64Encode(*raw));
}

}  // namespace holvane::ice
