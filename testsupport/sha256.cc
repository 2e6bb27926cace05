/*
 * Feeds bytes piece by piece into an OpenSSL digest context, owned by one Sha256, and turns the
 * result into hex text; Sha256Hex does it in one go.
 */
#include "testsupport/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/encoding.h"

namespace holvane::testsupport {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
  void Reset() {
    // A failed allocation of ctx also surfaces here, as an exception from the constructor.
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 init");
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->Reset(); }
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &length);
  // A finished context takes no more data until it is initialised again.
  impl_->Reset();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

}  // namespace holvane::testsupport
