// The protocol's primitives: BLAKE2s hashing, keyed BLAKE2s MACs, HMAC and
// the HKDF-style KDF over it, X25519, ChaCha20-Poly1305 and (for cookies)
// XChaCha20-Poly1305, and the TAI64N timestamp.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/clock.h"
#include "base/result.h"
#include "wg/keypair.h"

namespace holvane::wireguard {

using wg::Key;
using Hash = std::array<uint8_t, 32>;
using Mac16 = std::array<uint8_t, 16>;
using Tai64n = std::array<uint8_t, 12>;
// Bytes read, not owned: a message, a key, a MAC input.
using ByteView = std::span<const uint8_t>;

// Loads the crypto library and its algorithms. The device calls it before
// starting its threads, so that the library's one-time set-up happens on the
// creating thread (set-up done on a short-lived thread leaves state behind).
void InitCrypto();

// HASH(a ‖ b ‖ ...): unkeyed BLAKE2s-256.
Hash Blake2s(std::initializer_list<ByteView> parts);
// MAC(key, data): keyed BLAKE2s with a 16-byte output.
Mac16 Blake2sMac(ByteView key, std::initializer_list<ByteView> data);
// HMAC-BLAKE2s-256 (RFC 2104, block size 64).
Hash HmacBlake2s(ByteView key, std::initializer_list<ByteView> data);
// KDF_n(key, input): the first n outputs of the HMAC chain.
void Kdf1(Hash& t1, ByteView key, ByteView input);
void Kdf2(Hash& t1, Hash& t2, ByteView key, ByteView input);
void Kdf3(Hash& t1, Hash& t2, Hash& t3, ByteView key, ByteView input);

// X25519(priv, pub). Fails when the result is all zeros (a low-order point).
Result<Key> X25519(const Key& priv, const Key& pub);
// A random, clamped private key.
Key NewPrivateKey();
// The public key of `priv`; the zero key when `priv` is not usable.
Key PublicKeyOf(const Key& priv);
bool IsZero(ByteView b);
// Constant-time comparison of two equal-length byte strings.
bool ConstantTimeEqual(ByteView a, ByteView b);
void RandomBytes(std::span<uint8_t> out);
uint32_t RandomUint32();
// Overwrites memory that held secrets.
void Wipe(std::span<uint8_t> b);

// One-shot ChaCha20-Poly1305 with the protocol's nonce (4 zero bytes and the
// little-endian counter). `out` holds plaintext.size() + 16 bytes for Seal and
// ciphertext.size() - 16 for Open; in and out may be the same memory.
void AeadSeal(const Key& key, uint64_t counter, ByteView plaintext, ByteView ad, uint8_t* out);
bool AeadOpen(const Key& key, uint64_t counter, ByteView ciphertext, ByteView ad, uint8_t* out);

// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
void XAeadSeal(const Key& key, std::span<const uint8_t, 24> nonce, ByteView plaintext, ByteView ad, uint8_t* out);
bool XAeadOpen(const Key& key, std::span<const uint8_t, 24> nonce, ByteView ciphertext, ByteView ad, uint8_t* out);

// A reusable ChaCha20-Poly1305 context for the packet path: one per thread,
// set to a key once per batch, then used for many packets without
// allocating. Encryption and decryption work in place.
class AeadCipher {
 public:
  AeadCipher();
  ~AeadCipher();
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  // `data` holds `len` bytes of plaintext and room for the 16-byte tag after them.
  void Seal(const Key& key, uint64_t counter, uint8_t* data, size_t len);
  // `data` holds `len` bytes of ciphertext and tag; the plaintext (len - 16
  // bytes) replaces it. False when the tag does not verify.
  bool Open(const Key& key, uint64_t counter, uint8_t* data, size_t len);

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
  const Key* encKey_ = nullptr;
  Key encKeyCopy_{};
  const Key* decKey_ = nullptr;
  Key decKeyCopy_{};
};

// TAI64N of `t`, with the low 24 bits of the nanoseconds cleared so that the
// timestamp does not reveal the precise clock.
Tai64n Tai64nOf(WallTime t);

}  // namespace holvane::wireguard
