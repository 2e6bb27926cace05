#include "tlsclient/resolve.h"

namespace holvane::tlsclient {

using tcp = boost::asio::ip::tcp;

void Resolve(tcp::resolver& resolver, const std::string& host, const std::string& port, bool hostIsIP,
             ResolveHandler done) {
  if (hostIsIP) {
    // The synchronous form runs getaddrinfo here; with a numeric host and
    // service it reads no name service.
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
    done(ec, results);
    return;
  }
  resolver.async_resolve(host, port, tcp::resolver::numeric_service, std::move(done));
}

}  // namespace holvane::tlsclient
