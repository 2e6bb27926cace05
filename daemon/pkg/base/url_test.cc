/*
 * Checks by example that good URLs split and come back whole, that bad ones fail with the exact
 * reason, and that the encoders, Unescape and QueryValues agree on what is escaped. The tables
 * carry the wanted parts or error texts, and a failed check names the input it was working on.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace holvane {
namespace {

TEST(ParseURL, SplitsAndRebuilds) {
  // The initializers below follow the order of URL's fields, so a field added or moved there must
  // be matched in each row.
  struct Case {
    std::string text;
    URL want;
  };
  const Case cases[] = {
      {"https://control.example/base?x=1#f", {"https", "", "control.example", "", "/base", "x=1", "f", true}},
      {"HTTP://u:p@127.0.0.1:8080", {"http", "u:p", "127.0.0.1", "8080", "", "", "", true}},
      {"https://[2001:db8::1]:8443/a/b", {"https", "", "2001:db8::1", "8443", "/a/b", "", "", true}},
      {"ftp://files.example/", {"ftp", "", "files.example", "", "/", "", "", true}},
      {"/only/a/path?q", {"", "", "", "", "/only/a/path", "q", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    // An assertion, not an expectation, since the lines after it read the value.
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->scheme, c.want.scheme);
    EXPECT_EQ(u->userinfo, c.want.userinfo);
    EXPECT_EQ(u->host, c.want.host);
    EXPECT_EQ(u->port, c.want.port);
    EXPECT_EQ(u->path, c.want.path);
    EXPECT_EQ(u->rawQuery, c.want.rawQuery);
    EXPECT_EQ(u->fragment, c.want.fragment);
    EXPECT_EQ(u->hasAuthority, c.want.hasAuthority);
  }
  // The brackets return around the IPv6 host. The second text shows the scheme in lower case and
  // no slash added for the empty path.
  EXPECT_EQ(ParseURL("https://[2001:db8::1]:8443/a?b#c")->String(), "https://[2001:db8::1]:8443/a?b#c");
  EXPECT_EQ(ParseURL("HTTPS://h")->String(), "https://h");
}

TEST(ParseURL, RefusesWhatCannotBeAURL) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The control character is found before any splitting. "://h" fails because its colon comes
  // first, and the last text has no scheme, as it starts with a digit, so the colon in its first
  // segment is refused.
  const Case cases[] = {
      {"https://h/\n", "invalid control character in URL"},
      {"://h", "missing protocol scheme"},
      {"https://[::1/x", "missing ']' in host"},
      {"https://h:80x/", "invalid port \":80x\" after host"},
      {"https://[::1]x/", "invalid port \"x\" after host"},
      {"127.0.0.1:80/x", "first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().Text(), c.want) << c.text;
  }
}

TEST(URLEscapes, FormAndPathSegment) {
  const std::string key = "ab+/cd=";
  EXPECT_EQ(QueryEscape(key), "ab%2B%2Fcd%3D");
  EXPECT_EQ(QueryEscape("a b&c~"), "a+b%26c~");
  EXPECT_EQ(PathEscape("net/1 ?#%"), "net%2F1%20%3F%23%25");
  EXPECT_EQ(PathEscape("a-b_c.d~$&+:=@"), "a-b_c.d~$&+:=@");
  EXPECT_EQ(PathEscape("\xe4\xb8\xad"), "%E4%B8%AD");
  EXPECT_EQ(PercentEncode("room-1_a.b~C9"), "room-1_a.b~C9");
  // "%2F" becomes "%252F": the encoders take plain text, and text that is escaped already is
  // escaped once more.
  EXPECT_EQ(PercentEncode("a b/%2F$&+:=@\xe4"), "a%20b%2F%252F%24%26%2B%3A%3D%40%E4");

  EXPECT_EQ(Unescape("a%2Fb+c", false).value(), "a/b+c");
  EXPECT_EQ(Unescape("a%2fb+c", true).value(), "a/b c");
  for (std::string bad : {"%", "%2", "%zz", "a%g0"}) {
    auto r = Unescape(bad, false);
    ASSERT_FALSE(r) << bad;
    // rfind from position 0 tests only the start of the text. The quoted part begins at the "%",
    // so "a%g0" passes although its "a" is not shown.
    EXPECT_EQ(r.error().Text().rfind("invalid URL escape \"%", 0), 0u) << r.error().Text();
  }
}

TEST(QueryValues, SortedFormEncodingAndBrokenPairsDropped) {
  // The empty pair between the two "&" is skipped, "bad" goes with its broken escape, and both
  // values of "x" are kept.
  auto q = QueryValues::Parse("region=eu&x=a+b&&bad=%zz&x=2&flag");
  EXPECT_EQ(q.Get("x"), "a b");
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_FALSE(q.Has("bad"));
  q.Set("token", "t/1");
  q.Set("pk", "k+=");
  // "x" was decoded to "a b" and is encoded again here; its two values stay in the order they
  // came, though "region" stood before them and "flag" after.
  EXPECT_EQ(q.Encode(), "flag=&pk=k%2B%3D&region=eu&token=t%2F1&x=a+b&x=2");
  // Set replaces both earlier values of "x", where Add would have made a third.
  q.Set("x", "only");
  q.Del("flag");
  EXPECT_EQ(q.Encode(), "pk=k%2B%3D&region=eu&token=t%2F1&x=only");
  EXPECT_EQ(QueryValues::Parse("").Encode(), "");
}

}  // namespace
}  // namespace holvane
