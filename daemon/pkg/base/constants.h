// Values shared by several packages, kept in one place.
#pragma once

#include <string_view>

namespace holvane {

// Every device token the control plane issues begins with these three
// characters. Enrolment checks replies for it, the bridge checks stored
// tokens for it, and the log writer recognises tokens by it to redact them.
inline constexpr std::string_view kDeviceTokenPrefix = "hv_";

}  // namespace holvane
