// JSON output in one fixed form.
//
// nlohmann-json parses; this writer produces every JSON text whose exact form
// matters (bodies sent to servers, bridge response lines, log lines, stored
// profiles): compact, members in the order the value holds them (sorted for
// nlohmann::json, insertion order for nlohmann::ordered_json), "<" ">" "&"
// written as \u003c \u003e \u0026 (unless the caller asks for them as they
// are), U+2028 and U+2029 escaped, one \ufffd for every byte that is not
// valid UTF-8 (nlohmann's own dump() throws on such bytes), and numbers in
// their shortest round-trip form.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace holvane {

// How "<", ">" and "&" are written. Escaped by default, so that a text can
// sit inside HTML unharmed; literal for the bridge's response lines, which
// their one reader takes as data.
enum class HtmlChars { kEscaped, kLiteral };

// Fails only for a number that JSON cannot hold (NaN or an infinity).
Result<std::string> EncodeJson(const nlohmann::json& value, HtmlChars html = HtmlChars::kEscaped);
Result<std::string> EncodeJson(const nlohmann::ordered_json& value, HtmlChars html = HtmlChars::kEscaped);

// Escapes only what JSON itself requires: the quotation mark, the backslash
// and the controls below U+0020; "<", ">", "&", U+2028 and U+2029 stay as
// they are (every other rule above holds). The desktop shell writes its
// bridge request lines so.
Result<std::string> EncodeJsonRequiredEscapes(const nlohmann::json& value);

// Appends `s` as a JSON string (with its quotes) in the form above.
void AppendJsonString(std::string& out, std::string_view s, HtmlChars html = HtmlChars::kEscaped);

// Appends a float in its shortest round-trip form: plain digits for
// magnitudes from 1e-6 up to 1e21, exponent form ("1e-7", "1e+21") outside.
Result<void> AppendJsonFloat(std::string& out, double v);

}  // namespace holvane
