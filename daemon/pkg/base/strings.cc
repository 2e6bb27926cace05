/*
 * Trims, checks and lower-cases text without consulting the locale. The trimming functions return
 * views into the caller's text, which must outlive them; the lower-casing ones return new strings.
 */
#include "base/strings.h"

#include "base/text_forms.h"

namespace holvane {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // For "  laptop \t", b is 2 and the last kept index is 7, which gives a length of 6.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

namespace {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  // begin == s.size() means that nothing but white space has been seen. For " a b ", begin ends at
  // 1 and end at 4, so inner blanks stay.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    int len = DecodeUtf8(s.substr(i), r);
    size_t n = len == 0 ? 1 : static_cast<size_t>(len);
    if (len == 0 || !isUnicodeSpace(r)) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  if (begin == s.size()) return {};
  return s.substr(begin, end - begin);
}

bool HasControlCharacter(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for controls without
    // this cast.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string LowerFirstWord(std::string s) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  // The second letter must be lower case, which leaves "SSL" and one-letter texts as they are.
  if (s.size() >= 2 && upper(s[0]) && lower(s[1])) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace holvane
