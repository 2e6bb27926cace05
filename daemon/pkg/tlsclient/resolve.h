// The endpoints to dial for a client's host and port.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <string>

namespace holvane::tlsclient {

using ResolveHandler =
    std::function<void(const boost::system::error_code&, const boost::asio::ip::tcp::resolver::results_type&)>;

// Hands the endpoints of `host` and the numeric `port` to `done`.
//
// An IP literal (`hostIsIP`) is only parsed: on the calling thread, and
// `done` runs before Resolve returns. Asio runs every asynchronous lookup on
// a resolver thread of its own, which each I/O context starts at its first
// lookup, and on a loaded machine that start and the hand-over there and
// back took tens to hundreds of milliseconds of a connect's deadline for
// what is no lookup at all. A name is looked up by `resolver` as usual, and
// `done` runs on its I/O context.
void Resolve(boost::asio::ip::tcp::resolver& resolver, const std::string& host, const std::string& port, bool hostIsIP,
             ResolveHandler done);

}  // namespace holvane::tlsclient
