// The device's long-lived Curve25519 key pair, its WireGuard identity, and
// the per-user state directory where it is kept.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace holvane::wg {

using Key = std::array<uint8_t, 32>;

struct KeyPair {
  Key Private{};  // the Curve25519 scalar, used byte for byte as stored
  Key Public{};   // X25519(Private, base point)

  // Standard padded base64 of Public: the peer key text.
  std::string PublicKeyBase64() const;
};

// A key from its standard base64 text (a peer key text); nothing unless
// the text decodes to exactly 32 bytes.
std::optional<Key> ParseKey(std::string_view text);

// A fresh, clamped private key and its public key.
Result<KeyPair> GenerateKeyPair();

// X25519 of `scalar` and the base point (the function clamps the scalar).
Result<Key> PublicKeyFromPrivate(const Key& scalar);

// Reads the key file at `path`, or creates it (and its folders) when it
// does not exist. Two processes that create it at once end with one key:
// the loser reads the winner's file. An existing file is never rewritten.
Result<KeyPair> LoadOrCreateKeyPair(const std::string& path);

// $XDG_STATE_HOME/holvane, else ~/.local/share/holvane, else ".".
std::string DefaultStateDir();

}  // namespace holvane::wg
