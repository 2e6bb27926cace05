/*
 * Runs one table of overlapping IPv4 and IPv6 prefixes through lookup, change of owner and
 * removal. The steps build on each other, so their order matters.
 */
#include "wireguard/allowed_ips.h"

#include <gtest/gtest.h>

#include <string>

namespace holvane::wireguard {
namespace {

IpPrefix P(std::string_view s) { return *IpPrefix::Parse(s); }
IpAddr A(std::string_view s) { return *IpAddr::Parse(s); }

TEST(AllowedIpsTest, LongestPrefixWinsAndPrefixesMove) {
  AllowedIpTable<std::string> t;
  t.Insert(P("10.0.0.0/8"), "wide");
  t.Insert(P("10.1.0.0/16"), "mid");
  t.Insert(P("10.1.2.3/32"), "host");
  t.Insert(P("0.0.0.0/0"), "default4");
  t.Insert(P("fd00::/8"), "ula");
  t.Insert(P("fd00:1::77/128"), "host6");
  t.Insert(P("10.9.9.9/24"), "masked");  // host bits are cleared on insert

  struct Case {
    const char* addr;
    const char* want;
  };
  const Case cases[] = {
      {"10.1.2.3", "host"},   {"10.1.2.4", "mid"},     {"10.200.0.1", "wide"}, {"192.0.2.1", "default4"},
      {"10.9.9.1", "masked"}, {"fd00:1::77", "host6"}, {"fd00:1::78", "ula"},  {"2001:db8::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Lookup(A(c.addr)), c.want) << c.addr;
  // An invalid address has no owner, even with a default prefix in the table.
  EXPECT_EQ(t.Lookup(IpAddr()), "");

  // One owner per prefix: inserting it for another peer moves it.
  t.Insert(P("10.1.0.0/16"), "other");
  EXPECT_EQ(t.Lookup(A("10.1.9.9")), "other");
  EXPECT_EQ(t.PrefixesOf("mid").size(), 0u);

  EXPECT_EQ(t.PrefixesOf("masked").front().String(), "10.9.9.0/24");
  t.RemoveByValue("host");
  // With the /32 gone, the lookup falls back to the /16, which "other" now owns.
  EXPECT_EQ(t.Lookup(A("10.1.2.3")), "other");
  t.RemoveByValue("default4");
  EXPECT_EQ(t.Lookup(A("192.0.2.1")), "");
}

}  // namespace
}  // namespace holvane::wireguard
