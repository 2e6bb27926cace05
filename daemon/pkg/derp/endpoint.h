// The DERP endpoint text by which the WireGuard configuration names a peer
// reached through a relay: "derp://" + the relay URL in unpadded URL-safe
// base64 + "/" + the hex digits of the peer's node key. The base64 alphabet
// holds no "/", so the first "/" after the prefix ends the URL part.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "wireguard/bind.h"

namespace holvane::derp {

inline constexpr std::string_view kEndpointPrefix = "derp://";

// "derp relay URL required" for an empty URL; "derp node key must have
// nodekey: prefix" for a key without it or with nothing after it (the hex
// digits are not checked here; a bad key fails when sent to).
Result<std::string> EndpointString(std::string_view relayURL, std::string_view nodeKey);

// A WireGuard endpoint reached through a relay.
class Endpoint : public wireguard::Endpoint {
 public:
  // `raw` is the text the endpoint was read from; empty for the source of
  // a received datagram.
  Endpoint(std::string relayURL, std::string nodeKey, std::string raw = "");

  const std::string& RelayURL() const { return relayURL_; }
  const std::string& NodeKey() const { return nodeKey_; }

  // `raw` when there is one, else EndpointString of the URL and the key
  // (empty when that fails).
  std::string DstToString() const override { return text_; }
  std::string DstToBytes() const override { return text_; }

 private:
  std::string relayURL_;
  std::string nodeKey_;
  std::string raw_;
  std::string text_;  // what DstToString returns, made once
};

// Reads a DERP endpoint text: "not a derp endpoint" without the prefix,
// "malformed derp endpoint" without a "/" or with an empty part beside it,
// "decode derp relay URL: <cause>" for bad base64. The key part is taken
// as it stands ("nodekey:" + the part).
Result<std::shared_ptr<Endpoint>> ParseEndpointString(std::string_view s);

}  // namespace holvane::derp
