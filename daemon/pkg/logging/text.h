// Text helpers of the log writer.
#pragma once

#include <string>
#include <string_view>

namespace holvane::logging {

// Without white space at either end.
std::string_view TrimSpace(std::string_view s);

// ASCII lower case.
std::string ToLower(std::string_view s);

}  // namespace holvane::logging
