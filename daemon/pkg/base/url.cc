/*
 * Takes URLs apart, joins them again, and converts text to and from percent escapes. ParseURL cuts
 * off the fragment, the scheme, the query and the authority in that order, and what is left is the
 * path. Escapes pass through it undecoded, so a caller who wants plain text runs Unescape on a
 * part. The three encoders share one loop and differ only in the bytes they keep and in how they
 * write a space. QueryValues reads its pairs with Unescape and writes them with QueryEscape.
 */
#include "base/url.h"

#include "base/strings.h"
#include "base/text_forms.h"

namespace holvane {

namespace {

// Fixed ASCII ranges, so the locale has no say and a byte of a UTF-8 sequence is not a letter.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// -1 marks a byte that is no hexadecimal digit; Unescape tests for it before it joins the two
// halves.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `c` is unsigned so that the shift gives an index from 0 to 15: 0xE4 picks "E" and "4". A
// negative char would index before the table.
void appendEscaped(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// `s` with the bytes `keep` accepts as they are, every other byte as %XX
// (a space as "+" when `spaceAsPlus`).
template <typename Keep>
std::string escape(std::string_view s, Keep keep, bool spaceAsPlus) {
  std::string out;
  for (char c : s) {
    if (keep(c)) {
      out += c;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The scheme at the start of `s` and the rest after its ":", or no scheme
// and all of `s`.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      return std::pair{s.substr(0, i), s.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view{}, s};
}

// Fills userinfo, host and port. On failure some of them may be set already; ParseURL then drops
// the whole URL.
Result<void> parseAuthority(std::string_view authority, URL& u) {
  std::string_view hostport = authority;
  // The last "@" is the divider, so "a@b@h" gives the userinfo "a@b" and the host "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    hostport = authority.substr(at + 1);
  }
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    u.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    // After the bracket only a port may follow: "[2001:db8::1]:8443" leaves ":8443" here, "[::1]x"
    // leaves "x" and fails.
    if (!after.empty() && after.front() != ':') return Failf("invalid port {} after host", Quote(after));
    port = after;
  } else {
    size_t colon = hostport.rfind(':');
    // Without a colon the count is npos, and substr then takes the whole text as the host.
    u.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port = hostport.substr(colon);
  }
  if (!port.empty()) {
    // `port` still starts with its colon, which the error text shows. A colon with nothing after
    // it passes and leaves u.port empty.
    for (char c : port.substr(1)) {
      if (!isDigit(c)) return Failf("invalid port {} after host", Quote(port));
    }
    u.port = std::string(port.substr(1));
  }
  return Ok();
}

}  // namespace

std::string URL::Authority() const {
  // A host with colons gets its brackets back, or they would run into the port's colon:
  // "2001:db8::1" and "8443" give "[2001:db8::1]:8443".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += Authority();
  }
  out += path;
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail(Error("invalid control character in URL"));
  }
  URL u;
  std::string_view rest = text;
  // The fragment goes first because a "?", ":" or "/" after the "#" belongs to it. For the same
  // reason the query goes before the authority: in "//h?u=/x" the slash is not the start of a
  // path.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto scheme = splitScheme(rest);
  if (!scheme) return Fail(scheme.error());
  u.scheme = ToLower(scheme->first);
  rest = scheme->second;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (auto a = parseAuthority(rest.substr(0, slash), u); !a) return Fail(a.error());
    u.hasAuthority = true;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (u.scheme.empty()) {
    // "host:80/x" would read as a scheme "host" elsewhere; refuse the guess.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Fail(Error("first path segment in URL cannot contain colon"));
    }
  }
  u.path = std::string(rest);
  return u;
}

std::string QueryEscape(std::string_view s) {
  return escape(
      s, [](char c) { return isUnreserved(c); }, /*spaceAsPlus=*/true);
}

std::string PathEscape(std::string_view s) {
  return escape(
      s, [](char c) { return isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@'; },
      /*spaceAsPlus=*/false);
}

std::string PercentEncode(std::string_view s) {
  return escape(
      s, [](char c) { return isUnreserved(c); }, /*spaceAsPlus=*/false);
}

Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Two more bytes must follow: for "%2", i is 0 and 0 + 2 reaches the size 2, so it fails.
      // substr stops at the end of the text, so the error shows what is there.
      if (i + 2 >= s.size()) return Failf("invalid URL escape {}", Quote(s.substr(i, 3)));
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Failf("invalid URL escape {}", Quote(s.substr(i, 3)));
      out += static_cast<char>(hi << 4 | lo);
      // With the loop's own step this passes the whole escape, so decoded text is not decoded
      // again: "%252F" becomes "%2F".
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

QueryValues QueryValues::Parse(std::string_view rawQuery) {
  QueryValues q;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    // The first "=" divides, so "a=b=c" has the value "b=c"; a pair without one, such as "flag",
    // is kept with an empty value.
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    q.Add(*key, std::move(*value));
  }
  return q;
}

std::string QueryValues::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? "" : it->second.front();
}

std::string QueryValues::Encode() const {
  std::string out;
  for (const auto& [key, values] : values_) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(v);
    }
  }
  return out;
}

}  // namespace holvane
