#include "derp/endpoint.h"

#include "base/encoding.h"
#include "derp/nodekey.h"

namespace holvane::derp {

Result<std::string> EndpointString(std::string_view relayURL, std::string_view nodeKey) {
  if (relayURL.empty()) return Fail(Error("derp relay URL required"));
  if (nodeKey.substr(0, kNodeKeyPrefix.size()) != kNodeKeyPrefix || nodeKey.size() == kNodeKeyPrefix.size()) {
    return Fail(Error("derp node key must have nodekey: prefix"));
  }
  return std::string(kEndpointPrefix) + Base64RawURLEncode(relayURL) + "/" +
         std::string(nodeKey.substr(kNodeKeyPrefix.size()));
}

Endpoint::Endpoint(std::string relayURL, std::string nodeKey, std::string raw)
    : relayURL_(std::move(relayURL)), nodeKey_(std::move(nodeKey)), raw_(std::move(raw)) {
  text_ = !raw_.empty() ? raw_ : EndpointString(relayURL_, nodeKey_).value_or("");
}

Result<std::shared_ptr<Endpoint>> ParseEndpointString(std::string_view s) {
  if (s.substr(0, kEndpointPrefix.size()) != kEndpointPrefix) return Fail(Error("not a derp endpoint"));
  std::string_view rest = s.substr(kEndpointPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return Fail(Error("malformed derp endpoint"));
  }
  auto url = Base64RawURLDecode(rest.substr(0, slash));
  if (!url) return Fail("decode derp relay URL", url.error());
  return std::make_shared<Endpoint>(std::move(*url), std::string(kNodeKeyPrefix) + std::string(rest.substr(slash + 1)),
                                    std::string(s));
}

}  // namespace holvane::derp
