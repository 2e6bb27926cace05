// The daemon's relay identity: a Curve25519 key pair of its own, distinct
// from the WireGuard key pair, kept in the state file derp.key.
//
// Texts: "privkey:" + 64 hex digits for the private key (the whole content
// of derp.key, no line feed), "nodekey:" + 64 hex digits for the public key
// (the node-key text that names a device to relays and the control plane).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace holvane::derp {

using NodePrivate = std::array<uint8_t, 32>;
using NodePublic = std::array<uint8_t, 32>;

inline constexpr std::string_view kPrivateKeyPrefix = "privkey:";
inline constexpr std::string_view kNodeKeyPrefix = "nodekey:";

// A fresh, clamped private key.
Result<NodePrivate> GenerateNodeKey();
// X25519 of the private key and the base point.
NodePublic PublicOf(const NodePrivate& priv);

std::string PrivateKeyText(const NodePrivate& priv);  // "privkey:<hex>"
std::string NodeKeyText(const NodePublic& pub);       // "nodekey:<hex>"

// Parse "<prefix><64 hex digits>" (either case). Causes:
// "key hex string doesn't have expected type prefix <prefix>",
// "key hex has the wrong size, got N want 64", "invalid hex character in key".
Result<NodePrivate> ParsePrivateKeyText(std::string_view text);
Result<NodePublic> ParseNodeKeyText(std::string_view text);

// Reads derp.key, or creates it (folders 0700, file 0600) when missing. The
// file is created exclusively: racing first starts end with one key.
Result<NodePrivate> LoadOrCreateNodeKey(const std::string& path);

}  // namespace holvane::derp
