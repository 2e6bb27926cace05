// JSON input from outside: one text parsed with a bound on its nesting.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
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
// parser's own description of the fault, which never quotes the text (it
// can carry secrets): "parse error at line 1, column 2: syntax error while
// parsing value - invalid literal".
Result<nlohmann::json> ParseJson(std::string_view text);

// The same for a value whose members keep their order (a message passed on
// as it came), with the same failures.
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

// The first JSON value of `text`, with the same bound on nesting; what
// follows the value is not looked at (a reply read as a stream of values).
// Failures read as those of ParseOrderedJson.
Result<nlohmann::ordered_json> ParseFirstJsonValue(std::string_view text);

// The parser's description of `e` without its tag and without its quote
// of the input ("; last read: '...'").
std::string UnquotedJsonError(const nlohmann::json::exception& e);

}  // namespace holvane
