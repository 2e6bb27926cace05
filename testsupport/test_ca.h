// A certificate authority made at test time.
//
// Tests serve HTTPS with a server certificate issued by this authority and
// make the code under test trust it the way the real programs trust any
// authority: through SSL_CERT_FILE, with verification on. Keys are P-256,
// made fresh for every process; nothing is stored in the tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace holvane::testsupport {

// What a TLS server presents: its certificate chain and private key, PEM.
struct ServerIdentity {
  std::string certChainPem;
  std::string keyPem;
};

class TestCA {
 public:
  // A new authority; its certificate is written to a PEM file in a fresh
  // temporary folder, removed again when the authority is destroyed.
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The authority of this test process, made on first use and trusted by the
  // servers of testsupport unless a test asks for another identity.
  static TestCA& Shared();

  const std::string& CertPem() const;
  // Path of the PEM file holding the authority's certificate: the value for
  // SSL_CERT_FILE.
  const std::string& CertFile() const;

  // A server certificate for `hosts` (IP literals become IP subject names,
  // anything else a DNS name), signed by this authority.
  ServerIdentity Issue(const std::vector<std::string>& hosts) const;

  // Sets SSL_CERT_FILE to CertFile() for this process. Call it before the
  // test starts threads (a test fixture's SetUpTestSuite), since setenv is
  // not safe beside readers on other threads.
  void TrustForProcess() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The hosts a stand-in server answers for on loopback.
inline const std::vector<std::string> kLoopbackHosts = {"127.0.0.1", "localhost"};

// A certificate that signs itself, trusted by nobody: for the tests that a
// client refuses it.
ServerIdentity SelfSignedIdentity(const std::vector<std::string>& hosts);

}  // namespace holvane::testsupport
