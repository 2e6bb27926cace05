/*
 * Reduces URLs to scheme, host and port, and admits one when all three equal those of an allowed
 * origin.
 */
#include "shell/origin.h"

#include <glib.h>

#include "base/strings.h"

namespace holvane::desktop {

std::optional<Origin> OriginOf(std::string_view url) {
  std::string text(url);
  // The parser would stop at the NUL and judge only the text before it.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::optional<Origin> origin;
  const char* host = g_uri_get_host(uri);
  if (host != nullptr && host[0] != '\0')
    origin = Origin{ToLower(g_uri_get_scheme(uri)), ToLower(host), g_uri_get_port(uri)};
  // The host belongs to `uri`, so the origin takes its copies before this.
  g_uri_unref(uri);
  return origin;
}

bool PageOrigins::Admits(std::string_view url) const {
  auto origin = OriginOf(url);
  if (!origin) return false;
  for (const auto& allowed : allowed_) {
    if (*origin == allowed) return true;
  }
  return false;
}

std::vector<std::string> PageOrigins::Patterns() const {
  std::vector<std::string> patterns;
  for (const auto& o : allowed_) {
    patterns.push_back(o.scheme + "://" + o.host + (o.port >= 0 ? ":" + std::to_string(o.port) : "") + "/*");
  }
  return patterns;
}

}  // namespace holvane::desktop
