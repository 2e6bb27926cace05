// The parameter readers. Every method reads its parameters through them, and
// none fails on a wrong JSON type: it gives the empty or default value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "holvane-desktop-bridge/methods.h"

namespace holvane::bridge {

// A JSON string member with Unicode white space trimmed from both ends;
// "" for anything else (absent, null, a number, ...).
std::string stringParam(const Params& p, std::string_view key);

// A JSON number member as a double; `fallback` for anything else. Turn it
// into an integer with TruncateToInt (base/numbers.h).
double numberParam(const Params& p, std::string_view key, double fallback);

// True only for the JSON literal true.
bool boolParam(const Params& p, std::string_view key);

// The string elements of a JSON array member, each trimmed as by
// stringParam, empty ones dropped, in order; other elements are skipped.
// Anything but an array gives an empty list.
std::vector<std::string> stringSliceParam(const Params& p, std::string_view key);

// `text` with every "/", "\", "?" and "#" deleted, for an id placed in a
// URL path (after trimming). Nothing else is escaped.
std::string pathSegment(std::string_view text);

}  // namespace holvane::bridge
