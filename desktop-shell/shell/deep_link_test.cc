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

TEST(DeepLink, TheCurrentLinkIsTheLatest) {
  DeepLinks links({"holvane"});
  EXPECT_FALSE(links.Take({"prog"}));
  EXPECT_EQ(links.Current(), std::nullopt);
  EXPECT_TRUE(links.Take({"prog", "holvane://auth?code=1"}));
  EXPECT_FALSE(links.Take({"prog", "https://x"}));
  EXPECT_EQ(links.Current(), "holvane://auth?code=1");
  EXPECT_TRUE(links.Take({"prog", "holvane://invite?code=2"}));
  EXPECT_EQ(links.Current(), "holvane://invite?code=2");
}

}  // namespace
}  // namespace holvane::desktop
