/*
 * Parses, prints and orders semantic versions. ParseSemver cuts the text from the right, build
 * part first, then pre-release, then the three numbers, and checks each piece before it is kept.
 * ComparePrecedence relies on those checks: it compares numeric identifiers as text, which is
 * right only while they have no leading zeros.
 */
#include "shell/semver.h"

#include <charconv>

namespace holvane::desktop {

namespace {

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A numeric part: digits, no leading zero (but "0" itself), fits 64 bits.
bool parseNumber(std::string_view s, uint64_t& out) {
  if (!isDigits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Keeps empty parts, so "beta..1" gives "beta", "" and "1", and an empty text gives one empty
// part; the callers' checks then refuse them. The parts are views into the text passed in.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Numbers are compared by length and then by digits, without conversion, so they may be longer
// than 64 bits hold. "9" against "10" is 1 digit against 2, hence less, where a plain text
// comparison would put "10" first.
std::strong_ordering compareIdentifiers(const std::string& a, const std::string& b) {
  bool aNum = isDigits(a), bNum = isDigits(b);
  if (aNum && bNum) {
    // Numeric identifiers have no leading zeros, so the longer is larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (aNum != bNum) return aNum ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string Semver::Text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<Semver> ParseSemver(std::string_view text) {
  auto invalid = [&] { return Failf("invalid semantic version {:?}", text); };
  Semver v;
  std::string_view rest = text;
  // The build part goes first because it may itself contain dashes: in "1.0.0+a-b" the dash must
  // not start a pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto id : split(build, '.')) {
      if (!isIdentifier(id)) return invalid();
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.2.3-alpha-1.x"
  // gives "alpha-1" and "x".
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!isIdentifier(id) || (isDigits(id) && id.size() > 1 && id[0] == '0')) return invalid();
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  // A number too large for 64 bits is refused here too, since from_chars reports it as out of
  // range.
  if (core.size() != 3 || !parseNumber(core[0], v.major) || !parseNumber(core[1], v.minor) ||
      !parseNumber(core[2], v.patch)) {
    return invalid();
  }
  return v;
}

std::strong_ordering ComparePrecedence(const Semver& a, const Semver& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // The sizes are compared the other way round, so the empty list ranks higher: for 1.0.0 against
  // 1.0.0-0 this is 1 <=> 0, greater. Two releases give 0 <=> 0, equal.
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (auto c = compareIdentifiers(a.pre[i], b.pre[i]); c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

}  // namespace holvane::desktop
