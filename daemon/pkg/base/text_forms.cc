/*
 * Turns times, durations and arbitrary bytes into readable text. FormatDuration builds its result
 * from the smallest unit forwards, with formatFraction supplying the decimals. Quote walks its
 * input with DecodeUtf8 and lets isPrintable decide what is copied and what is escaped, so
 * malformed input still gives a complete quoted string.
 */
#include "base/text_forms.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>

namespace holvane {

namespace {

// Writes the fraction of v / 10^prec into the front of `out` (built from the
// end), dropping trailing zeros and the point when nothing is left.
// Returns v / 10^prec.
uint64_t formatFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Stays true from the first non-zero digit on, so only trailing zeros are lost: 1050 with prec
    // 3 puts ".05" in front and returns 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string FormatLocalTime(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  // A time that cannot be broken down into a date is shown as its plain number of seconds.
  if (localtime_r(&t, &local) == nullptr) return std::to_string(unixSeconds);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first, so that division and remainder give positive parts: -12600
  // becomes "-03:30".
  offset = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool negative = n < 0;
  // Negating as unsigned is defined even for the smallest int64_t, whose positive value does not
  // fit in the signed type.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec;
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = formatFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // Takes off nine decimals and leaves whole seconds. 3661500000000 gives ".5s" and 3661, then
    // "1.5s", "1m1.5s" and "1h1m1.5s".
    u = formatFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

// Decodes the first character and returns its length in bytes. Returns 0 for empty or malformed
// input and then leaves `rune` untouched, so callers must step over a bad byte themselves.
int DecodeUtf8(std::string_view s, char32_t& rune) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  int len;
  char32_t r;
  // The smallest code point that needs this length; a lower result is an overlong form, such as C0
  // 80 for 0.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < static_cast<size_t>(len)) return 0;
  for (int i = 1; i < len; i++) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C2 A0 gives 0x02, then 0x02 << 6 | 0x20 = 0xA0.
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Also refuses surrogates and values past the end of Unicode, which the bit patterns alone would
  // let through.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return len;
}

namespace {

// Printable, close enough for diagnostics: letters, marks,
// numbers, punctuation and symbols; not control or format characters,
// separators other than the ASCII space, private use or non-characters.
bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  while (!s.empty()) {
    char32_t r = 0;
    int len = DecodeUtf8(s, r);
    if (len == 0) {
      // Only one byte is consumed, so decoding resumes at the very next one and a valid character
      // after it is kept.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, static_cast<size_t>(len));
    s.remove_prefix(static_cast<size_t>(len));
    switch (r) {
      case '"':
        out += "\\\"";
        // In this switch, `continue` goes on with the while loop and so skips the printable test
        // below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintable(r)) {
      out += raw;
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

}  // namespace holvane
