// The standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace holvane::httpclient {

// The reason phrase of `status` as RFC 9110 and the IANA status code
// registry give it ("Bad Gateway" for 502), or "" for an unassigned code.
std::string_view StatusText(int status);

}  // namespace holvane::httpclient
