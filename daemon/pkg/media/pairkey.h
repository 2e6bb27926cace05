// The key that two devices share for their voice datagrams, and the
// synchronisation source (SSRC) that names a device in every datagram.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "wg/keypair.h"

namespace holvane::media {

using PairKeyBytes = std::array<uint8_t, 32>;

// The HKDF salt of every holvane daemon: daemons with another salt derive
// other pair keys and cannot hear each other, so it never changes.
inline constexpr std::string_view kVoiceSalt = "holvane-voice-v1";
static_assert(kVoiceSalt.size() == 16);

// X25519(priv, base point).
Result<wg::Key> PublicKeyOf(const wg::Key& priv);

// HKDF-SHA256(ikm = X25519(ourPriv, peerPub), salt = kVoiceSalt,
// info = the two public keys, byte-wise smaller first), 32 bytes.
// Both devices of a pair derive the same key. A peer key that yields the
// all-zero secret fails with "media: x25519: ...".
Result<PairKeyBytes> PairKey(const wg::Key& ourPriv, const wg::Key& peerPub);

// The first 4 bytes of SHA-256(pub), big-endian.
uint32_t SsrcFor(const wg::Key& pub);

}  // namespace holvane::media
