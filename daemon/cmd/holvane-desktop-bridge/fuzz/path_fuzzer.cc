// Any id, as a URL path segment, stays one segment and never a dot
// segment: idSegment either refuses it (exactly when pathSegment leaves "."
// or "..") or gives unreserved bytes and %XX escapes that decode to what
// pathSegment left. The message list's query decodes back to "before".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"
#include "holvane-desktop-bridge/api.h"
#include "holvane-desktop-bridge/params.h"

namespace {

using namespace holvane;
using namespace holvane::bridge;

void check(bool ok) {
  if (!ok) std::abort();
}

bool unreservedOrEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~';
    if (plain) continue;
    auto hex = [](char h) { return (h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'); };
    if (c != '%' || i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the id, the rest "before".
  size_t nl = input.find('\n');
  std::string_view id = input.substr(0, nl);
  std::string_view before = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  std::string cleaned = pathSegment(id);
  auto segment = idSegment(id);
  if (!segment) {
    check(segment.error().Is(kErrInvalidID) && (cleaned == "." || cleaned == ".."));
  } else {
    check(unreservedOrEscape(*segment));
    check(*segment != "." && *segment != "..");
    check(Unescape(*segment, false).value_or("\x01") == cleaned);
  }

  auto path = messagesPath(id, before, 50);
  check(path.has_value() == segment.has_value());
  if (path) {
    check(path->starts_with("/api/rooms/" + *segment + "/messages?"));
    std::string_view query = std::string_view(*path).substr(path->find('?') + 1);
    check(QueryValues::Parse(query).Get("before") == before);
    check(QueryValues::Parse(query).Get("limit") == "50");
  }
  return 0;
}
