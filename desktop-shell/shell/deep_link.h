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

// The links the application is opened with, each handed to a page once:
// the start's own and a second start's are held until the page asks for
// them (deep_link.current), and from that ask on the page listens, so that
// a second start's link goes to it at once as a notification. A new page (a
// reload, as after signing out) listens only once it has asked in turn, and
// gets only what came after the last page had its links; a newer link held
// replaces an older one. Main thread only.
class DeepLinks {
 public:
  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  // Takes the link in `args`, if there is one: the link to notify the page
  // of now when it listens (the link is then handed), else nothing (a link
  // is held until the page asks).
  std::optional<std::string> Take(const std::vector<std::string>& args);

  // The page asks: the link held, if any, which is no longer held; the
  // page listens from now on.
  std::optional<std::string> HandToPage();

  // The page goes (a new one begins to load, or its process ended).
  void PageGone() { listening_ = false; }

 private:
  std::vector<std::string> schemes_;
  std::optional<std::string> held_;
  bool listening_ = false;
};

}  // namespace holvane::desktop
