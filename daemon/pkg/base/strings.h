// Small text helpers that several packages share.
#pragma once

#include <string_view>

namespace holvane {

// `s` without ASCII white space (space, tab, CR, LF, VT, FF) at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace holvane
