// Small text helpers that several packages share.
#pragma once

#include <string>
#include <string_view>

namespace holvane {

// `s` without ASCII white space (space, tab, CR, LF, VT, FF) at either end.
std::string_view TrimSpace(std::string_view s);

// `s` without Unicode white space at either end: the ASCII blanks above,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000. A byte that is not UTF-8 is not white space.
std::string_view TrimUnicodeSpace(std::string_view s);

// True when `s` holds an ASCII control character (0x00 to 0x1F, or 0x7F):
// text that must stay one line, or one header value, holds none.
bool HasControlCharacter(std::string_view s);

// ASCII lower case.
std::string ToLower(std::string_view s);

// Lower-cases the first letter of a capitalised word ("Failed to connect"
// becomes "failed to connect", "SSL error" stays), so that texts from
// libraries read as causes inside our own error texts.
std::string LowerFirstWord(std::string s);

}  // namespace holvane
