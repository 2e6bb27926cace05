// The ICE endpoint text by which the WireGuard configuration names a peer
// reached over its ICE connection, whatever that connection's addresses:
// "ice://" + the peer's 32 key bytes in unpadded URL-safe base64 (43
// characters, 49 in all). Inside the program the same key is the standard
// padded base64 text (44 characters); the endpoint carries the raw bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "wireguard/bind.h"

namespace holvane::ice {

inline constexpr std::string_view kEndpointPrefix = "ice://";
// The decoded length of a WireGuard public key.
inline constexpr size_t kEndpointKeyBytes = 32;

// The endpoint text of a peer key text. Fails with "decode peer public key:
// <cause>" when the key is not standard padded base64 (its length is not
// checked here).
Result<std::string> EndpointString(std::string_view peerPublicKey);

// A WireGuard endpoint that stands for the ICE connection of one peer.
class Endpoint : public wireguard::Endpoint {
 public:
  explicit Endpoint(std::string peerPublicKey);

  // The peer key text (standard padded base64).
  const std::string& PeerPublicKey() const { return peerPublicKey_; }
  std::string_view Network() const { return "ice"; }
  // EndpointString of the key; empty when that fails.
  const std::string& String() const { return text_; }

  std::string DstToString() const override { return text_; }
  std::string DstToBytes() const override { return text_; }

 private:
  std::string peerPublicKey_;
  std::string text_;  // made once
};

// Reads an ICE endpoint text: "not an ice endpoint" without the prefix,
// "decode ice endpoint: <cause>" for bad base64, "ice endpoint public key
// has N bytes, want 32" for another length.
Result<std::shared_ptr<Endpoint>> ParseEndpointString(std::string_view s);

}  // namespace holvane::ice
