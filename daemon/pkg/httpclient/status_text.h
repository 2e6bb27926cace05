// The standard reason phrases of HTTP status codes, and what a refusal
// says.
#pragma once

#include <string>
#include <string_view>

namespace holvane::httpclient {

// The reason phrase of `status` as RFC 9110 and the IANA status code
// registry give it ("Bad Gateway" for 502), or "" for an unassigned code.
std::string_view StatusText(int status);

// The message of a refusal as the servers outside the system write it: the
// text member "error" of a JSON object body when it is not empty, else the
// reason phrase of `status` (which may be "").
std::string RefusalText(int status, std::string_view body);

}  // namespace holvane::httpclient
