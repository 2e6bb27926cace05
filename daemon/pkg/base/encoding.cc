/*
 * Turns bytes into base64 or hexadecimal text and back. The base64 encoders share one routine and
 * differ in alphabet and padding; the decoders look characters up in tables built at compile time
 * and gather six-bit values until four make three bytes. The span overloads view their bytes as
 * characters and pass them on. A decoder stops at the first bad character and returns an error
 * instead of the text built so far.
 */
#include "base/encoding.h"

#include <array>

namespace holvane {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: a character's slot holds its index and the other slots hold -1. For
// kAlphabet, 'A' gives 0, '/' gives 63 and '=' gives -1.
constexpr std::array<int8_t, 256> decodeTable(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decodeTable(kAlphabet);
constexpr auto kURLDecode = decodeTable(kURLAlphabet);

Error corrupt(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

// Adds one decoded character to the quantum; four of them make three bytes.
void addSextet(uint32_t& acc, int& have, uint32_t v, std::string& out) {
  // "Zm9v" gives 25, 38, 61 and 47, which add up to 0x666F6F, the bytes of "foo".
  acc = acc << 6 | v;
  if (++have == 4) {
    out += static_cast<char>(acc >> 16 & 0xFF);
    out += static_cast<char>(acc >> 8 & 0xFF);
    out += static_cast<char>(acc & 0xFF);
    acc = 0;
    have = 0;
  }
}

// Whole quanta of four characters, then the tail: padded with '=' to four,
// or left short when `pad` is false.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for every three bytes begun, so 4 bytes reserve 8: exact with padding, at most
  // two too many without.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through unsigned char so that a byte above 0x7F is not sign-extended over its neighbours'
  // bits.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "f" becomes 0x660000, whose first two sextets are 25 and
    // 32, "Zg".
    uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) {
      out += alphabet[v >> 6 & 63];
    } else if (pad) {
      // One byte left takes two '=', this one and the one below; two bytes left take only the one
      // below.
      out += '=';
    }
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return encode(bytes, kAlphabet, true); }

std::string Base64RawURLEncode(std::string_view bytes) { return encode(bytes, kURLAlphabet, false); }

std::string Base64RawURLEncode(std::span<const uint8_t> bytes) {
  return Base64RawURLEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> Base64RawURLDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int have = 0;  // sextets in the current quantum
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    int8_t v = kURLDecode[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(corrupt(i));
    addSextet(acc, have, static_cast<uint32_t>(v), out);
  }
  // A tail of two or three characters holds one or two bytes; one alone holds none.
  if (have == 1) return Fail(corrupt(text.size()));
  // 12 bits, the low 4 of them filler: "Zg" is 0x660, and shifting by 4 leaves 0x66, "f".
  if (have == 2) out += static_cast<char>(acc >> 4 & 0xFF);
  if (have == 3) {
    // 18 bits, the low 2 of them filler: "Zm8" is 0x199BC, which gives 0x66 and 0x6F, "fo".
    out += static_cast<char>(acc >> 10 & 0xFF);
    out += static_cast<char>(acc >> 2 & 0xFF);
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> bytes) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // '=' seen in the current quantum
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Two characters are the fewest that hold a byte, so '=' may stand only third or fourth.
      if (have < 2) return Fail(corrupt(i));
      padding++;
      have++;
      // Six zero bits take the place of the missing character, so the bytes end up where a full
      // quantum has them.
      acc <<= 6;
      if (have == 4) {
        if (padding == 2) {
          out += static_cast<char>(acc >> 16 & 0xFF);
        } else {
          out += static_cast<char>(acc >> 16 & 0xFF);
          out += static_cast<char>(acc >> 8 & 0xFF);
        }
        // Nothing but line breaks may follow the padding.
        for (size_t j = i + 1; j < text.size(); j++) {
          if (text[j] != '\r' && text[j] != '\n') return Fail(corrupt(j));
        }
        return out;
      }
      continue;
    }
    // A character after '=' in an unfinished quantum, as in "Zg=v".
    if (padding > 0) return Fail(corrupt(i));
    int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(corrupt(i));
    addSextet(acc, have, static_cast<uint32_t>(v), out);
  }
  // Unlike the unpadded decoder, this one refuses a short tail, "Zg=" included.
  if (have != 0) return Fail(corrupt(text.size()));
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that c >> 4 stays within 0 to 15 as an index.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto invalid = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return Errorf("encoding/hex: invalid byte: U+{:04X}", u);
  };
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]);
    if (hi < 0) return Fail(invalid(text[i]));
    int lo = nibble(text[i + 1]);
    if (lo < 0) return Fail(invalid(text[i + 1]));
    out += static_cast<char>(hi << 4 | lo);
  }
  if (i < text.size()) {
    // The unpaired character is checked before the length is blamed: "abz" reports the invalid
    // byte, "abc" the odd length.
    if (nibble(text[i]) < 0) return Fail(invalid(text[i]));
    return Fail(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace holvane
