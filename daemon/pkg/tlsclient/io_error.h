// I/O failures of a connection in the system's own words.
#pragma once

#include <boost/system/error_code.hpp>
#include <string_view>

#include "base/error.h"

namespace holvane::tlsclient {

// "op: connection closed by <peer>" for an orderly end of the stream (also
// a TLS stream cut without its close notice), "op: <errno text>" for a
// system error, and the library's reason otherwise.
Error IoError(std::string_view op, const boost::system::error_code& ec, std::string_view peer);

}  // namespace holvane::tlsclient
