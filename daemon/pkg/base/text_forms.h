// The text forms that error texts and log lines print values in: a duration
// as "1m0s" or "300ms", a time as RFC 3339, and an outside value quoted
// with escapes, so that a name with a control character or a byte that is
// not UTF-8 shows as what it is and cannot break the line. The UTF-8 decoder they rest on is here too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"

namespace holvane {

// "0s", "2ns", "1.5µs", "300ms", "30s", "1m0s", "1h2m3.5s", "-1.5s".
std::string FormatDuration(Duration d);

// A Unix time in the local zone as RFC 3339 with whole seconds and the
// zone's offset: "2025-01-31T18:04:05+01:00", or "...Z" where the offset
// is zero.
std::string FormatLocalTime(int64_t unixSeconds);

// The text in double quotes with C-style escapes: \" \\ \a \b \f \n \r \t
// \v, \xNN for other control bytes and for bytes that are not UTF-8, \uXXXX
// or \UXXXXXXXX for characters that are not printable.
std::string Quote(std::string_view s);

// Decodes one UTF-8 character at the start of `s`. Returns its length in
// bytes (1 to 4) and sets `rune`; returns 0 for an invalid or incomplete
// sequence (the caller then treats one byte as invalid).
int DecodeUtf8(std::string_view s, char32_t& rune);

}  // namespace holvane
