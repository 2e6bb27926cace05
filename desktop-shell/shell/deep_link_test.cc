#include "shell/deep_link.h"

#include <gtest/gtest.h>

namespace holvane::desktop {
namespace {

TEST(DeepLink, TakesOneArgumentOfTheScheme) {
  const std::vector<std::string> schemes = {"holvane"};
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  const std::string invite = "holvane://invite?lobby_id=l1&code=c2";
  const Case cases[] = {
      {{"holvane-desktop", invite}, invite},
      {{"holvane-desktop", "holvane://auth?code=abc"}, "holvane://auth?code=abc"},
      {{"holvane-desktop", "HOLVANE://invite?x=1"}, "HOLVANE://invite?x=1"},
      {{"holvane-desktop", "holvane:invite"}, "holvane:invite"},
      {{"holvane-desktop"}, std::nullopt},
      {{}, std::nullopt},
      {{"holvane-desktop", invite, invite}, std::nullopt},
      {{"holvane-desktop", "https://example.com/invite"}, std::nullopt},
      {{"holvane-desktop", "holvane-app://localhost/index.html"}, std::nullopt},
      {{"holvane-desktop", "holvanex://invite"}, std::nullopt},
      {{"holvane-desktop", "invite?lobby_id=1"}, std::nullopt},
      {{"holvane-desktop", "--flag"}, std::nullopt},
      {{"holvane-desktop", ""}, std::nullopt},
      {{"holvane-desktop", std::string("holvane://a\0b", 13)}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeepLinkFromArgs(c.args, schemes), c.link) << (c.args.size() > 1 ? c.args[1] : "(none)");
  }
}

TEST(DeepLink, EachLinkIsHandedToOnePageOnce) {
  const std::string auth = "holvane://auth?code=1", invite = "holvane://invite?code=2";
  DeepLinks links({"holvane"});
  // The start's link waits for the page to ask.
  EXPECT_EQ(links.Take({"prog", auth}), std::nullopt);
  EXPECT_EQ(links.HandToPage(), auth);
  EXPECT_EQ(links.HandToPage(), std::nullopt);
  // The page listens now: a second start's link is for the notification.
  EXPECT_EQ(links.Take({"prog", invite}), invite);
  EXPECT_EQ(links.HandToPage(), std::nullopt);
  EXPECT_EQ(links.Take({"prog"}), std::nullopt);

  // A reload gets none of them; what comes before it asks is kept for it,
  // the newest link only.
  links.PageGone();
  EXPECT_EQ(links.Take({"prog", auth}), std::nullopt);
  EXPECT_EQ(links.Take({"prog", invite}), std::nullopt);
  EXPECT_EQ(links.Take({"prog", "https://x"}), std::nullopt);
  EXPECT_EQ(links.HandToPage(), invite);
  links.PageGone();
  EXPECT_EQ(links.HandToPage(), std::nullopt);
}

}  // namespace
}  // namespace holvane::desktop
