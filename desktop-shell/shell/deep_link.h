// Deep links: a start of the application with exactly one argument that is
// a URL of one of its schemes ("holvane://invite?…", "holvane://auth?…").
// The application never registers the scheme itself; installation does
// (holvane-desktop.desktop).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace holvane::desktop {

// The link in `args` (the program path first): exactly one argument after
// it, parsing as an absolute URL whose scheme is one of `schemes` (compared
// without regard to case). The link is the argument as given.
std::optional<std::string> DeepLinkFromArgs(const std::vector<std::string>& args,
                                            const std::vector<std::string>& schemes);

// The current link: the start's own, replaced by each second start's.
// Main thread only.
class DeepLinks {
 public:
  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  // Records the link in `args`, if there is one; true when it did.
  bool Take(const std::vector<std::string>& args);

  const std::optional<std::string>& Current() const { return current_; }

 private:
  std::vector<std::string> schemes_;
  std::optional<std::string> current_;
};

}  // namespace holvane::desktop
