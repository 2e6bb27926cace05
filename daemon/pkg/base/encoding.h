// Base64 (standard alphabet, padded) and hexadecimal text forms of bytes.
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

// Lower-case hexadecimal.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
// Either case. Fails with "encoding/hex: invalid byte: U+00XX" or
// "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view text);

}  // namespace holvane
