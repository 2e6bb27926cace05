/*
 * Sets up certificate checking for TLS clients in three stages: Configure prepares the shared
 * context, ExpectServer binds one connection to its server before the handshake, and
 * HandshakeError words a failure afterwards.
 */
#include "tlsclient/trust.h"

#include <openssl/x509v3.h>

#include <cstdlib>

#include "tlsclient/io_error.h"

namespace holvane::tlsclient {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

Result<void> Configure(ssl::context& ctx) {
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  error_code ec;
  // An empty SSL_CERT_FILE counts as unset. A file that fails to load is an error, with no
  // fall-back to the system's store.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    ctx.load_verify_file(file, ec);
    if (ec) return Fail(IoError(fmt::format("load trust store {}", file), ec, "peer"));
  } else {
    ctx.set_default_verify_paths(ec);
    if (ec) return Fail(IoError("load system trust store", ec, "peer"));
  }
  ctx.set_verify_mode(ssl::verify_peer);
  return Ok();
}

void ExpectServer(SSL* s, const std::string& host, bool hostIsIP) {
  if (!hostIsIP) SSL_set_tlsext_host_name(s, host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  // A wildcard must fill its whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (hostIsIP) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
}

Error HandshakeError(SSL* s, std::string_view step, const error_code& ec, std::string_view peer) {
  // The verify result outlives the failed handshake and names the cause more closely than ec does.
  long verify = SSL_get_verify_result(s);
  if (verify != X509_V_OK) {
    return Errorf("{}: certificate verify failed: {}", step, X509_verify_cert_error_string(verify));
  }
  return IoError(step, ec, peer);
}

}  // namespace holvane::tlsclient
