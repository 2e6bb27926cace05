/*
 * Picks a deep link out of a command line and either passes it on at once or holds it until the
 * page asks.
 */
#include "shell/deep_link.h"

#include <glib.h>

#include <utility>

#include "base/strings.h"

namespace holvane::desktop {

std::optional<std::string> DeepLinkFromArgs(const std::vector<std::string>& args,
                                            const std::vector<std::string>& schemes) {
  if (args.size() != 2) return std::nullopt;
  const std::string& arg = args[1];
  // A message from a second start may hold any bytes; a real argument
  // never holds a NUL.
  if (arg.find('\0') != std::string::npos) return std::nullopt;
  // Parsing without a base URL rejects relative text such as "invite?lobby_id=1".
  GUri* uri = g_uri_parse(arg.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string scheme = ToLower(g_uri_get_scheme(uri));
  g_uri_unref(uri);
  for (const auto& allowed : schemes) {
    if (scheme == ToLower(allowed)) return arg;
  }
  return std::nullopt;
}

std::optional<std::string> DeepLinks::Take(const std::vector<std::string>& args) {
  auto link = DeepLinkFromArgs(args, schemes_);
  if (!link) return std::nullopt;
  if (listening_) return link;
  // Only one link is held: two taken before the page asks leave just the second.
  held_ = std::move(link);
  return std::nullopt;
}

std::optional<std::string> DeepLinks::HandToPage() {
  // Listening starts even when no link is held, so the next Take returns its link directly.
  listening_ = true;
  return std::exchange(held_, std::nullopt);
}

}  // namespace holvane::desktop
