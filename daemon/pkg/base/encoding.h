// Base64 (standard alphabet, padded; URL-safe, unpadded) and hexadecimal
// text forms of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace holvane {

std::string Base64Encode(std::span<const uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);
// Strict padded decoding; line feeds and carriage returns are skipped.
// Fails with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// Base64 with the URL-safe alphabet ("-" and "_" for "+" and "/") and no
// "=" padding (RFC 4648 section 5, unpadded), as endpoint texts carry it.
// Decoding refuses padding and any other character, and skips line breaks:
// "illegal base64 data at input byte N".
std::string Base64RawURLEncode(std::span<const uint8_t> bytes);
std::string Base64RawURLEncode(std::string_view bytes);
Result<std::string> Base64RawURLDecode(std::string_view text);

// Lower-case hexadecimal.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
// Either case. Fails with "encoding/hex: invalid byte: U+00XX" or
// "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view text);

}  // namespace holvane
