/*
 * Derives the voice key that two devices share, and the 32-bit number that stands for a device,
 * from X25519 keys. PairKey runs the key agreement, works out our own public key, joins both
 * public keys into one 64-byte block and feeds secret and block to HKDF. A failing step ends the
 * derivation, and its error text gains a prefix. OpenSSL objects sit in unique_ptrs, so early
 * returns free them.
 */
#include "media/pairkey.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

namespace holvane::media {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

const Error kErrLowOrderPoint = Error::Named("bad input point: low order point");

Result<wg::Key> x25519(const wg::Key& priv, const wg::Key& pub) {
  PkeyPtr ours(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()), EVP_PKEY_free);
  PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
  if (!ours || !theirs) return Fail(Error("invalid key"));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(ours.get(), nullptr), EVP_PKEY_CTX_free);
  wg::Key shared{};
  size_t len = shared.size();
  // OpenSSL refuses a low-order peer point itself; the explicit check keeps
  // the all-zero secret out whatever the library does.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    return Fail(kErrLowOrderPoint);
  }
  static const wg::Key kZero{};
  // CRYPTO_memcmp takes equally long wherever the first differing byte lies, so its timing tells
  // nothing about the secret.
  if (CRYPTO_memcmp(shared.data(), kZero.data(), shared.size()) == 0) return Fail(kErrLowOrderPoint);
  return shared;
}

Result<PairKeyBytes> hkdfSha256(const wg::Key& ikm, std::string_view salt, const uint8_t* info, size_t infoLen) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  PairKeyBytes out{};
  size_t outLen = out.size();
  // The setters work only on a context already initialised for derivation. With no mode set,
  // OpenSSL's HKDF extracts and then expands; outLen goes in as the room available and comes back
  // as the length written.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(salt.data()),
                                  static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info, static_cast<int>(infoLen)) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &outLen) != 1 || outLen != out.size()) {
    return Fail(Error("hkdf-sha256 derivation failed"));
  }
  return out;
}

}  // namespace

Result<wg::Key> PublicKeyOf(const wg::Key& priv) { return wg::PublicKeyFromPrivate(priv); }

Result<PairKeyBytes> PairKey(const wg::Key& ourPriv, const wg::Key& peerPub) {
  auto shared = x25519(ourPriv, peerPub);
  if (!shared) return Fail(Error::WithCause("media: x25519: " + shared.error().Text(), shared.error()));
  auto ourPub = PublicKeyOf(ourPriv);
  if (!ourPub) return Fail(Error::WithCause("media: x25519: " + ourPub.error().Text(), ourPub.error()));

  // Sorted so that both ends build the same info block.
  const bool oursFirst = std::lexicographical_compare(ourPub->begin(), ourPub->end(), peerPub.begin(), peerPub.end());
  // If our key begins with 02 and the peer's with 01, oursFirst is false here and true at the
  // peer, so both ends put the 01 key in bytes 0 to 31.
  const wg::Key& first = oursFirst ? *ourPub : peerPub;
  const wg::Key& second = oursFirst ? peerPub : *ourPub;
  std::array<uint8_t, 64> info{};
  std::copy(first.begin(), first.end(), info.begin());
  std::copy(second.begin(), second.end(), info.begin() + 32);

  auto key = hkdfSha256(*shared, kVoiceSalt, info.data(), info.size());
  // Done before key is checked, so that the failure path wipes this copy of the secret too.
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!key) return Fail(Error::WithCause("media: hkdf: " + key.error().Text(), key.error()));
  return *key;
}

uint32_t SsrcFor(const wg::Key& pub) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(pub.data(), pub.size(), digest);
  // Shifts give the same number on any host byte order; the casts keep a first byte of 0x80 or
  // more out of a signed int's sign bit.
  return (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) | digest[3];
}

}  // namespace holvane::media
