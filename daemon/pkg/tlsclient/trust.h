// The trust of every TLS client of ours that does not go through the HTTP
// client: the same certificates (the file SSL_CERT_FILE names, when set,
// else the system's store) and the same checks (TLS 1.2 or later, the
// server's name sent and its certificate verified for exactly that name).
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "base/result.h"

namespace holvane::tlsclient {

// A client context: TLS 1.2 at least, peers verified against the trust
// store. Fails with "load trust store <file>: <cause>" or "load system trust
// store: <cause>".
Result<void> Configure(boost::asio::ssl::context& ctx);

// Before the handshake on `ssl`: names the server (SNI) unless `host` is an
// IP address, and accepts only a certificate for exactly that name or
// address.
void ExpectServer(SSL* ssl, const std::string& host, bool hostIsIP);

// After a failed handshake: "<step>: certificate verify failed: <reason>"
// when the certificate was refused, else the I/O failure's text.
Error HandshakeError(SSL* ssl, std::string_view step, const boost::system::error_code& ec, std::string_view peer);

}  // namespace holvane::tlsclient
