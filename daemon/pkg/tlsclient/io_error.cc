/*
 * Turns a Boost error code into one line of text, choosing the wording by the code's value first
 * and its category second.
 */
#include "tlsclient/io_error.h"

#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "base/strings.h"
#include "base/sys_error.h"

namespace holvane::tlsclient {

namespace asio = boost::asio;

Error IoError(std::string_view op, const boost::system::error_code& ec, std::string_view peer) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return Errorf("{}: connection closed by {}", op, peer);
  }
  if (ec.category() == boost::system::system_category()) return SysError(op, "", ec.value());
  if (ec.category() == asio::error::get_ssl_category()) {
    // The lookup gives only the reason part of OpenSSL's packed code, and null when it knows none;
    // the category's own message then takes its place.
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return Errorf("{}: {}", op, LowerFirstWord(reason ? reason : ec.message()));
  }
  return Errorf("{}: {}", op, LowerFirstWord(ec.message()));
}

}  // namespace holvane::tlsclient
