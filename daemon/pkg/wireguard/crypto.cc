/*
 * Implements the protocol's primitives over OpenSSL, with libsodium for the XChaCha20 variant.
 * Algorithms sit in function-local statics that InitCrypto fills and checks, and the MAC functions
 * add one context per thread, so they need no lock of their own. Failures split by cause: hashing,
 * MACs, random bytes and the ChaCha20-Poly1305 seals abort the process, while X25519 and the
 * opening functions report failure to the caller, since their input may come from the network.
 */
#include "wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace holvane::wireguard {

namespace {

// Algorithms are fetched once: an implicit fetch per call costs a lock and
// a table lookup inside OpenSSL.
const EVP_MD* blake2sMd() {
  // A failed fetch leaves a null here that is not retried; InitCrypto tests all four algorithms
  // and aborts on a null.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
EVP_MAC* blake2sMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return mac;
}
EVP_MAC* hmacMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
const EVP_CIPHER* chachaPoly() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

[[noreturn]] void cryptoFailure(const char* what) {
  // The primitives cannot fail on valid sizes; a failure means the crypto
  // library is broken, and carrying on would risk sending in the clear.
  fprintf(stderr, "wireguard: crypto failure: %s\n", what);
  abort();
}

void sodiumInit() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure. The XAead functions call this themselves and therefore work without InitCrypto.
  static const int ok = sodium_init();
  if (ok < 0) cryptoFailure("sodium_init");
}

std::array<uint8_t, 12> nonceOf(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  // Counter 0x0102 gives n[4] = 0x02 and n[5] = 0x01, with every other byte zero. Sealing twice
  // with the same key and counter would reuse a nonce, so callers must advance the counter.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

using MacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// A context of `algo` with its fixed parameters set, one per thread and
// algorithm, started afresh with each key: a MAC per handshake message
// (mac1 of every initiation a flood sends) then allocates nothing.
MacContext newMacContext(EVP_MAC* algo, const OSSL_PARAM* params) {
  MacContext ctx(EVP_MAC_CTX_new(algo), EVP_MAC_CTX_free);
  if (!ctx || EVP_MAC_CTX_set_params(ctx.get(), params) != 1) cryptoFailure("mac context");
  return ctx;
}

Hash macWith(EVP_MAC_CTX* ctx, ByteView key, std::initializer_list<ByteView> data, size_t outLen) {
  // Init with a key restarts the computation but keeps the output size or digest that
  // newMacContext set, which is what lets one context serve call after call.
  if (EVP_MAC_init(ctx, key.data(), key.size(), nullptr) != 1) cryptoFailure("mac init");
  for (ByteView d : data) {
    if (!d.empty() && EVP_MAC_update(ctx, d.data(), d.size()) != 1) cryptoFailure("mac update");
  }
  Hash out{};
  size_t len = 0;
  // The buffer always has 32 bytes, so the length check is what catches a context that produces
  // another size than the caller expects. With a 16-byte MAC the second half of `out` stays zero.
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != outLen) cryptoFailure("mac final");
  return out;
}

}  // namespace

void InitCrypto() {
  if (!blake2sMd() || !blake2sMac() || !hmacMac() || !chachaPoly()) cryptoFailure("algorithms unavailable");
  sodiumInit();
}

Hash Blake2s(std::initializer_list<ByteView> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), blake2sMd(), nullptr) != 1) cryptoFailure("blake2s init");
  // Parts are hashed back to back with no lengths or separators: {"ab", "c"} and {"a", "bc"} give
  // the same hash. Callers must keep the boundaries unambiguous, for instance with fixed-size
  // parts.
  for (ByteView p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) cryptoFailure("blake2s update");
  }
  Hash out{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) cryptoFailure("blake2s final");
  return out;
}

Mac16 Blake2sMac(ByteView key, std::initializer_list<ByteView> data) {
  thread_local MacContext ctx = [] {
    // BLAKE2 mixes the output length into its initial state, so a 16-byte MAC is not the front
    // half of a 32-byte one. The size has to be set on the context rather than obtained by cutting
    // the result.
    size_t size = 16;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    return newMacContext(blake2sMac(), params);
  }();
  Hash full = macWith(ctx.get(), key, data, 16);
  Mac16 out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

Hash HmacBlake2s(ByteView key, std::initializer_list<ByteView> data) {
  thread_local MacContext ctx = [] {
    char digest[] = "BLAKE2S-256";
    // A length of 0 makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    return newMacContext(hmacMac(), params);
  }();
  return macWith(ctx.get(), key, data, 32);
}

void Kdf1(Hash& t1, ByteView key, ByteView input) {
  // The extract step: `key` and `input` are read here and not again, so in all three KDFs an
  // output may share memory with either of them, as when a chain key is replaced by its successor.
  Hash t0 = HmacBlake2s(key, {input});
  const uint8_t one = 1;
  t1 = HmacBlake2s(t0, {ByteView(&one, 1)});
  Wipe(t0);
}

void Kdf2(Hash& t1, Hash& t2, ByteView key, ByteView input) {
  Hash t0 = HmacBlake2s(key, {input});
  const uint8_t one = 1, two = 2;
  t1 = HmacBlake2s(t0, {ByteView(&one, 1)});
  // Each later output hashes the previous one and a counter byte. The first outputs therefore do
  // not depend on how many are asked for: t1 here equals what Kdf1 gives for the same key and
  // input.
  t2 = HmacBlake2s(t0, {t1, ByteView(&two, 1)});
  Wipe(t0);
}

void Kdf3(Hash& t1, Hash& t2, Hash& t3, ByteView key, ByteView input) {
  Hash t0 = HmacBlake2s(key, {input});
  const uint8_t one = 1, two = 2, three = 3;
  t1 = HmacBlake2s(t0, {ByteView(&one, 1)});
  t2 = HmacBlake2s(t0, {t1, ByteView(&two, 1)});
  t3 = HmacBlake2s(t0, {t2, ByteView(&three, 1)});
  // t0 alone is enough to recompute every output, so it does not stay on the stack.
  Wipe(t0);
}

Result<Key> X25519(const Key& priv, const Key& pub) {
  using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  PKey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()), EVP_PKEY_free);
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
  if (!own || !peer) {
    ERR_clear_error();
    return Fail(Error("x25519: invalid key"));
  }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  Key out{};
  size_t len = out.size();
  // The calls must run in this order, and `len` goes in as the buffer's size and comes back as the
  // bytes written. A zero result is refused because a low-order point forces it whatever the
  // private key, so it would be a secret known to everyone.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size() || IsZero(out)) {
    ERR_clear_error();  // the reason is ours to report; the library's queue is not left holding it
    return Fail(Error("x25519: invalid public key"));
  }
  return out;
}

Key NewPrivateKey() {
  Key k;
  RandomBytes(k);
  // Clamping clears the low three bits, then the top bit, and sets the one below it: a first byte
  // 0xff becomes 0xf8, a last byte 0xff becomes 0x7f and 0x00 becomes 0x40. The result can thus
  // never be the zero key, which stands for no key.
  k[0] &= 248;
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return k;
}

Key PublicKeyOf(const Key& priv) {
  auto pub = wg::PublicKeyFromPrivate(priv);
  return pub ? *pub : Key{};
}

bool IsZero(ByteView b) {
  uint8_t acc = 0;
  // Every byte is read, with no early exit, so the time does not tell where the first non-zero
  // byte is. An empty view counts as zero.
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void RandomBytes(std::span<uint8_t> out) {
  // Returns only with the whole buffer filled; a failing source ends the process rather than yield
  // predictable keys or nonces.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) cryptoFailure("random source");
}

uint32_t RandomUint32() {
  uint32_t v;
  RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

// OPENSSL_cleanse is not optimised away, as a memset of memory about to die could be.
void Wipe(std::span<uint8_t> b) { OPENSSL_cleanse(b.data(), b.size()); }

void AeadSeal(const Key& key, uint64_t counter, ByteView plaintext, ByteView ad, uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto nonce = nonceOf(counter);
  int len = 0;
  // A null output marks associated data, which has to go in before any plaintext. The final step
  // writes no bytes for this cipher, so the tag follows the ciphertext directly: 32 bytes of
  // plaintext put it at out + 32.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), chachaPoly(), key.data(), nonce.data(), nullptr) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.get(), out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out + plaintext.size()) != 1) {
    cryptoFailure("aead seal");
  }
}

bool AeadOpen(const Key& key, uint64_t counter, ByteView ciphertext, ByteView ad, uint8_t* out) {
  if (ciphertext.size() < 16) return false;
  size_t n = ciphertext.size() - 16;
  // The tag is copied first: `out` may overlap the ciphertext.
  uint8_t tag[16];
  std::memcpy(tag, ciphertext.data() + n, 16);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto nonce = nonceOf(counter);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), chachaPoly(), key.data(), nonce.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (n > 0 && EVP_DecryptUpdate(ctx.get(), out, &len, ciphertext.data(), static_cast<int>(n)) != 1)) {
    return false;
  }
  // The tag is compared only here. Until then `out` holds unverified plaintext, so after a false
  // return its contents must not be used.
  return EVP_DecryptFinal_ex(ctx.get(), out + n, &len) == 1;
}

void XAeadSeal(const Key& key, std::span<const uint8_t, 24> nonce, ByteView plaintext, ByteView ad, uint8_t* out) {
  sodiumInit();
  unsigned long long len = 0;
  // Writes 16 bytes more than the plaintext, so a 16-byte cookie fills 32 bytes at `out`.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool XAeadOpen(const Key& key, std::span<const uint8_t, 24> nonce, ByteView ciphertext, ByteView ad, uint8_t* out) {
  sodiumInit();
  unsigned long long len = 0;
  // libsodium itself rejects input shorter than the 16-byte tag, so no length check is needed
  // before the call.
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, ciphertext.data(), ciphertext.size(), ad.data(),
                                                    ad.size(), nonce.data(), key.data()) == 0;
}

AeadCipher::AeadCipher() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  // The cipher is chosen once, without key or nonce; the per-packet calls then pass a null cipher
  // to keep it.
  if (!enc_ || !dec_ || EVP_EncryptInit_ex2(enc_, chachaPoly(), nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(dec_, chachaPoly(), nullptr, nullptr, nullptr) != 1) {
    cryptoFailure("aead context");
  }
}

AeadCipher::~AeadCipher() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  Wipe(encKeyCopy_);
  Wipe(decKeyCopy_);
}

// The cached key matches only if both address and contents do: the address is a cheap first test,
// and the copy catches a new key stored where an old one was. With `len` 0 just the tag is
// written.
void AeadCipher::Seal(const Key& key, uint64_t counter, uint8_t* data, size_t len) {
  auto nonce = nonceOf(counter);
  // The key schedule is set only when the key changes; a nonce alone is cheap.
  const bool sameKey = encKey_ == &key && encKeyCopy_ == key;
  int out = 0;
  if (EVP_EncryptInit_ex2(enc_, nullptr, sameKey ? nullptr : key.data(), nonce.data(), nullptr) != 1 ||
      (len > 0 && EVP_EncryptUpdate(enc_, data, &out, data, static_cast<int>(len)) != 1) ||
      EVP_EncryptFinal_ex(enc_, data + len, &out) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, 16, data + len) != 1) {
    cryptoFailure("aead seal");
  }
  if (!sameKey) {
    encKey_ = &key;
    encKeyCopy_ = key;
  }
}

bool AeadCipher::Open(const Key& key, uint64_t counter, uint8_t* data, size_t len) {
  if (len < 16) return false;
  size_t n = len - 16;
  auto nonce = nonceOf(counter);
  const bool sameKey = decKey_ == &key && decKeyCopy_ == key;
  int out = 0;
  if (EVP_DecryptInit_ex2(dec_, nullptr, sameKey ? nullptr : key.data(), nonce.data(), nullptr) != 1) return false;
  // Remembered once the key is loaded, before the tag is checked: a packet that fails to verify
  // does not force the next one to load the key again.
  if (!sameKey) {
    decKey_ = &key;
    decKeyCopy_ = key;
  }
  uint8_t tag[16];
  std::memcpy(tag, data + n, 16);
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return false;
  if (n > 0 && EVP_DecryptUpdate(dec_, data, &out, data, static_cast<int>(n)) != 1) return false;
  // Decryption has already overwritten `data` by now, so on false the packet is lost and must be
  // dropped.
  return EVP_DecryptFinal_ex(dec_, data + n, &out) == 1;
}

Tai64n Tai64nOf(WallTime t) {
  auto since = t.time_since_epoch();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  auto nanos = static_cast<uint32_t>(
      (std::chrono::duration_cast<std::chrono::nanoseconds>(since) - std::chrono::seconds(secs)).count());
  // Keeps steps of 2^24 ns, about 16.8 ms: 500,000,000 becomes 486,539,264. Two times within one
  // step give equal stamps, and a receiver drops an initiation whose stamp is not newer than the
  // last.
  nanos &= ~uint32_t{0xffffff};
  // TAI64 labels count from 2^62, and TAI was 10 seconds ahead at the 1970 epoch; later leap
  // seconds are not added. Second 0 gives 0x400000000000000a. Big-endian output makes byte order
  // equal time order.
  uint64_t label = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(secs);
  Tai64n out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace holvane::wireguard
