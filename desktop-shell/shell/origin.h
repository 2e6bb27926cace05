// The origins the window may show: the application's own (its scheme and
// host), and in development builds the development server's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holvane::desktop {

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = -1;       // -1: none given

  bool operator==(const Origin&) const = default;
};

// The origin of an absolute URL; nothing for one that does not parse or has
// no host.
std::optional<Origin> OriginOf(std::string_view url);

class PageOrigins {
 public:
  explicit PageOrigins(std::vector<Origin> allowed) : allowed_(std::move(allowed)) {}

  // True when `url` belongs to one of the allowed origins.
  bool Admits(std::string_view url) const;

  // Patterns for the web view's user-script allow list ("scheme://host/*",
  // with the port when there is one).
  std::vector<std::string> Patterns() const;

 private:
  std::vector<Origin> allowed_;
};

}  // namespace holvane::desktop
