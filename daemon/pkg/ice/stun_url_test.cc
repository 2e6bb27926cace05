// STUN server entries, and the one server handed to the ICE library.
#include "ice/stun_url.h"

#include <gtest/gtest.h>

namespace holvane::ice {
namespace {

// Runs each text through the parser and compares host and port, or the exact cause. Several rows
// pin which check answers first: "stun::3478" has a good port but reports the missing host, and
// "stun:2001:db8::1" is cut at its last colon, so the cause names "2001:db8:".
TEST(StunURLTest, Parse) {
  struct Case {
    const char* text;
    const char* host;  // empty: the cause below
    uint16_t port;
    const char* error;
  };
  const Case cases[] = {
      {"stun:stun.example.org", "stun.example.org", 3478, ""},
      {"stun:stun.example.org:19302", "stun.example.org", 19302, ""},
      {"STUN:198.51.100.1:3478", "198.51.100.1", 3478, ""},
      {"stun:198.51.100.1", "198.51.100.1", 3478, ""},
      {"stun:[2001:db8::1]:3478", "2001:db8::1", 3478, ""},
      {"stun:[2001:db8::1]", "2001:db8::1", 3478, ""},
      {"stun.example.org:3478", "", 0, "missing \"stun:\" scheme"},
      {"turn:relay.example.org", "", 0, "unsupported scheme \"turn\""},
      {"stuns:stun.example.org", "", 0, "unsupported scheme \"stuns\""},
      {"stun:", "", 0, "missing host"},
      {"stun::3478", "", 0, "missing host"},
      {"stun:host:", "", 0, "invalid port \"\""},
      {"stun:host:0", "", 0, "invalid port \"0\""},
      {"stun:host:65536", "", 0, "invalid port \"65536\""},
      {"stun:host:x", "", 0, "invalid port \"x\""},
      {"stun:2001:db8::1", "", 0, "invalid host \"2001:db8:\""},
      {"stun:[2001:db8::1", "", 0, "missing \"]\" in host"},
      {"stun:[198.51.100.1]:3478", "", 0, "invalid IPv6 host \"198.51.100.1\""},
      {"stun:[2001:db8::1]3478", "", 0, "unexpected \"3478\" after host"},
      {"stun://stun.example.org", "", 0, "invalid host \"//stun.example.org\""},
      {"stun:bad host", "", 0, "invalid host \"bad host\""},
  };
  for (const auto& c : cases) {
    auto u = parseStunURL(c.text);
    // Rows that must fail are told apart by their empty host; their port is not compared.
    if (*c.host == '\0') {
      ASSERT_FALSE(u) << c.text;
      EXPECT_EQ(u.error().Text(), c.error) << c.text;
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not read for an
    // entry that parsed.
    ASSERT_TRUE(u) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Port, c.port);
  }
}

// The second and third entries are both bad, for different reasons, so the text shows that parsing
// stopped at the second and that the list call put the quoted entry before the cause.
TEST(StunURLTest, ListFailsAtTheFirstBadEntryQuoted) {
  auto all = parseStunURLs({"stun:a.example", "stun:b.example:x", "turn:c.example"});
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), "parse STUN URL \"stun:b.example:x\": invalid port \"x\"");
  auto ok = parseStunURLs({"stun:a.example", "stun:[2001:db8::1]:9"});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].Host, "2001:db8::1");
  EXPECT_TRUE(parseStunURLs({}).value().empty());
}

// Asks the real system resolver for the two names; the other entries are literals and start no
// thread.
TEST(StunURLTest, FirstUsableServer) {
  using namespace std::chrono_literals;
  // Takes the value without a check, so the texts given to it must parse.
  auto u = [](const char* t) { return parseStunURL(t).value(); };
  // Literals need no lookup, and the first usable entry wins.
  auto first = resolveFirstStunServer({u("stun:198.51.100.1:3478"), u("stun:[2001:db8::1]:9")}, 2s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->String(), "198.51.100.1:3478");
  auto v6 = resolveFirstStunServer({u("stun:[2001:db8::1]:9")}, 2s);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->String(), "[2001:db8::1]:9");
  // A name that cannot resolve (the reserved "invalid" domain) is skipped.
  auto skipped = resolveFirstStunServer({u("stun:no-such-host.invalid"), u("stun:198.51.100.2")}, 2s);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->String(), "198.51.100.2:3478");
  auto localhost = resolveFirstStunServer({u("stun:localhost:4000")}, 2s);
  ASSERT_TRUE(localhost) << "localhost is in /etc/hosts";
  // Either family may come first from the resolver, so the test asks for a loopback address and
  // not for one fixed text.
  EXPECT_TRUE(localhost->Addr.IsLoopback());
  // The lookup yields an address alone; the port must come from the entry.
  EXPECT_EQ(localhost->Port, 4000);
  EXPECT_FALSE(resolveFirstStunServer({}, 2s));
}

}  // namespace
}  // namespace holvane::ice
