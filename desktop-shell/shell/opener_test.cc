/*
 * Checks which URLs OpenableURL passes on, in what form, and with which text it refuses the
 * others. No program is started, as only the function that judges the arguments is called.
 */
#include "shell/opener.h"

#include <gtest/gtest.h>

namespace holvane::desktop {
namespace {

using nlohmann::json;

TEST(OpenableURL, OpensOnlyWebMailAndTelephoneLinks) {
  struct Case {
    const char* url;
    const char* opened;
  };
  for (const Case& c : {
           Case{"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
           Case{"http://example.com", "http://example.com"},
           Case{"mailto:someone@example.com", "mailto:someone@example.com"},
           Case{"tel:+15550100", "tel:+15550100"},
           Case{"HTTPS://x", "https://x"},
           Case{"HtTp://Example.com/Path", "http://Example.com/Path"},
           Case{"MAILTO:a@b", "mailto:a@b"},
       }) {
    auto opened = OpenableURL(json{{"url", c.url}});
    ASSERT_TRUE(opened) << c.url << ": " << opened.error().Text();
    EXPECT_EQ(*opened, c.opened);
  }
  // "https:", "https:/path" and "http:x" have an allowed scheme but no host, and "https-evil" is a
  // scheme of its own.
  for (const char* url :
       {"file:///etc/passwd", "holvane://invite?lobby_id=a&code=b", "javascript:alert(1)", "ftp://x/", "https-evil://x",
        "https-evil:x", "httpsx://x", "data:text/html,x", "relative/path", "/etc/passwd", "//example.com/", "",
        " https://x", "https:", "https:/path", "http:x", "vbscript:x", "smb://host/share"}) {
    auto opened = OpenableURL(json{{"url", url}});
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error().Text(), std::string("opener.open_url: not allowed to open ") + url);
  }
  EXPECT_FALSE(OpenableURL(json{{"url", std::string("https://x\0/", 11)}}));
}

// Keys are checked before the URL, so a valid URL does not help.
TEST(OpenableURL, TakesNoProgramToOpenWith) {
  for (const char* key : {"with", "program", "app", "command"}) {
    auto opened = OpenableURL(json{{"url", "https://example.com"}, {key, "/bin/sh"}});
    ASSERT_FALSE(opened) << key;
    EXPECT_EQ(opened.error().Text(), std::string("opener.open_url takes a url alone, not \"") + key + "\"");
  }
  EXPECT_EQ(OpenableURL(json::object()).error().Text(), "opener.open_url: url must be a text");
  EXPECT_EQ(OpenableURL(json{{"url", 1}}).error().Text(), "opener.open_url: url must be a text");
}

}  // namespace
}  // namespace holvane::desktop
