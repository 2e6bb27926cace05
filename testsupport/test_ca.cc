#include "testsupport/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/netaddr.h"

namespace holvane::testsupport {

namespace {

// Test set-up that cannot make its certificates cannot go on: throw, and
// the test fails with the reason.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

PkeyPtr newKey() {
  PkeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "generate key");
  return key;
}

std::string toPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string toPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "make extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string subjectAltNames(const std::vector<std::string>& hosts) {
  std::string san;
  for (const auto& h : hosts) {
    if (!san.empty()) san += ",";
    san += (IsIpLiteral(h) ? "IP:" : "DNS:") + h;
  }
  return san;
}

// A certificate for `subjectKey` named `commonName`, not yet signed; the
// issuer name is the subject's own until the caller sets another.
X509Ptr newCert(EVP_PKEY* subjectKey, const std::string& commonName) {
  X509Ptr cert(X509_new(), X509_free);
  check(cert != nullptr, "new certificate");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so that a clock a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("holvane tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  return cert;
}

void sign(X509* cert, EVP_PKEY* issuerKey) { check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "sign"); }

ServerIdentity leaf(const std::vector<std::string>& hosts, X509* issuer, EVP_PKEY* issuerKey) {
  PkeyPtr key = newKey();
  X509Ptr cert = newCert(key.get(), hosts.empty() ? "server" : hosts.front());
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltNames(hosts));
  sign(cert.get(), issuerKey != nullptr ? issuerKey : key.get());
  return ServerIdentity{toPem(cert.get()), toPem(key.get())};
}

}  // namespace

struct TestCA::Impl {
  PkeyPtr key{nullptr, EVP_PKEY_free};
  X509Ptr cert{nullptr, X509_free};
  std::string certPem;
  std::filesystem::path dir;
  std::string certFile;
};

TestCA::TestCA() : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  // A name of its own, so that a certificate of another test CA is refused
  // for its unknown issuer, not for a signature that fails to check.
  unsigned char tag[6];
  check(RAND_bytes(tag, sizeof tag) == 1, "name");
  std::string name = "holvane test CA ";
  for (unsigned char b : tag) name += "0123456789abcdef"[b >> 4], name += "0123456789abcdef"[b & 15];
  impl_->cert = newCert(impl_->key.get(), name);
  addExtension(impl_->cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(impl_->cert.get(), impl_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(impl_->cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
  sign(impl_->cert.get(), impl_->key.get());
  impl_->certPem = toPem(impl_->cert.get());

  std::string tmpl = (std::filesystem::temp_directory_path() / "holvane-ca-XXXXXX").string();
  check(::mkdtemp(tmpl.data()) != nullptr, "make temporary folder");
  impl_->dir = tmpl;
  impl_->certFile = (impl_->dir / "ca.pem").string();
  std::ofstream(impl_->certFile, std::ios::binary) << impl_->certPem;
}

TestCA::~TestCA() {
  std::error_code ec;
  std::filesystem::remove_all(impl_->dir, ec);
}

TestCA& TestCA::Shared() {
  static TestCA ca;
  return ca;
}

const std::string& TestCA::CertPem() const { return impl_->certPem; }
const std::string& TestCA::CertFile() const { return impl_->certFile; }

ServerIdentity TestCA::Issue(const std::vector<std::string>& hosts) const {
  return leaf(hosts, impl_->cert.get(), impl_->key.get());
}

void TestCA::TrustForProcess() const { ::setenv("SSL_CERT_FILE", impl_->certFile.c_str(), 1); }

ServerIdentity SelfSignedIdentity(const std::vector<std::string>& hosts) { return leaf(hosts, nullptr, nullptr); }

}  // namespace holvane::testsupport
