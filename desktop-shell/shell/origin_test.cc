/*
 * Builds a list of two origins and checks which URLs it admits and what patterns it yields.
 */
#include "shell/origin.h"

#include <gtest/gtest.h>

namespace holvane::desktop {
namespace {

TEST(PageOrigins, AdmitsOnlyTheirOwnOrigins) {
  // The first origin has no port, the second has 1420, which covers both forms of pattern.
  PageOrigins origins({*OriginOf("holvane-app://localhost/"), *OriginOf("http://127.0.0.1:1420/")});
  for (const char* url : {"holvane-app://localhost/index.html", "HOLVANE-APP://LOCALHOST/x", "holvane-app://localhost",
                          "http://127.0.0.1:1420/", "http://127.0.0.1:1420/src/main.tsx?t=1"}) {
    EXPECT_TRUE(origins.Admits(url)) << url;
  }
  for (const char* url :
       {"holvane-app://evil/index.html", "holvane-app://localhost:8080/", "http://127.0.0.1/", "http://127.0.0.1:1421/",
        "https://127.0.0.1:1420/", "http://localhost:1420/", "holvane://invite?x", "about:blank", "data:text/html,x",
        "javascript:alert(1)", "file:///etc/passwd", "", "/index.html", "holvane-app:///index.html"}) {
    EXPECT_FALSE(origins.Admits(url)) << url;
  }
  EXPECT_EQ(origins.Patterns(), (std::vector<std::string>{"holvane-app://localhost/*", "http://127.0.0.1:1420/*"}));
}

}  // namespace
}  // namespace holvane::desktop
