// JSON input from outside: one text parsed with a bound on its nesting.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace holvane {

// The deepest nesting of arrays and objects a text may have; deeper texts
// are refused before they are parsed, so that nothing which later walks the
// value (copying, comparing, writing) recurses without bound. The parser and
// the value's destructor do not recurse themselves.
inline constexpr size_t kMaxJsonDepth = 10000;

// Parses one JSON text as RFC 8259 defines it (UTF-8, blanks around the one
// value, nothing after it). Fails with "exceeded max depth" or with the
// parser's own description of the fault.
Result<nlohmann::json> ParseJson(std::string_view text);

}  // namespace holvane
