// Address, prefix and address-port texts, their errors, ordering, and the
// socket address forms.
#include "base/netaddr.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <string>

namespace holvane {
namespace {

TEST(IpAddrTest, Text) {
  // The index of lo differs between systems, so the wanted text is built from it. A failed lookup
  // gives 0, which the next line catches.
  const std::string lo = std::to_string(if_nametoindex("lo"));
  ASSERT_NE(lo, "0") << "every network namespace has lo";
  struct Case {
    std::string text;
    std::string want;  // String() of the parsed address; empty when it must fail
    // BitLen() of the parsed address; not looked at in rows that must fail.
    int bits;
  };
  // The accepted rows also fix the normal form: "2001:DB8:0::1" comes out in lower case with its
  // zero group folded into "::", and a zone name comes out as a number.
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"fd00::1", "fd00::1", 128},
      {"2001:DB8:0::1", "2001:db8::1", 128},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 128},
      {"fe80::1%7", "fe80::1%7", 128},
      {"fe80::1%lo", "fe80::1%" + lo, 128},
      {"", "", 0},
      {"10.0.0", "", 0},
      {"10.0.0.256", "", 0},
      {"10.0.0.1%1", "", 0},  // IPv4 has no zone
      {"fe80::1%", "", 0},
      {"fe80::1%no-such-if0", "", 0},
      {"[fd00::1]", "", 0},
      {"fd00::1 ", "", 0},
  };
  for (const auto& c : cases) {
    auto a = IpAddr::Parse(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(a) << c.text;
      // rfind with position 0 asks whether the error starts with this text. The end is left open
      // because an unknown zone adds a reason.
      EXPECT_EQ(a.error().Text().rfind("invalid IP address " + c.text, 0), 0u) << a.error().Text();
      continue;
    }
    ASSERT_TRUE(a) << c.text << ": " << a.error().Text();
    EXPECT_EQ(a->String(), c.want);
    EXPECT_EQ(a->BitLen(), c.bits) << c.text;
    EXPECT_EQ(a->Bytes().size() * 8, static_cast<size_t>(c.bits)) << c.text;
    // If the second parse fails, value_or supplies the invalid address, which cannot equal a
    // parsed one, so the check fails without reading a missing value.
    EXPECT_EQ(IpAddr::Parse(a->String()).value_or(IpAddr()), *a) << "its text parses back to it: " << c.text;
  }
  EXPECT_EQ(IpAddr::Parse("fe80::1%no-such-if0").error().Text(),
            "invalid IP address fe80::1%no-such-if0: unknown zone");
  EXPECT_EQ(IpAddr().String(), "");
}

TEST(IpAddrTest, Literal) {
  const std::pair<const char*, bool> cases[] = {
      {"192.0.2.1", true},      {"2001:db8::1", true},    {"::", true}, {"fe80::1%1", false}, {"fe80::1%lo", false},
      {"relay.example", false}, {"[2001:db8::1]", false}, {"", false},
  };
  // "fe80::1%lo" would get through IpAddr::Parse on its own, so these rows show that the zone test
  // of IsIpLiteral is needed.
  for (const auto& [text, want] : cases) EXPECT_EQ(IsIpLiteral(text), want) << text;
}

TEST(IpAddrTest, Classes) {
  struct Case {
    const char* text;
    bool loopback, linkLocal, unspecified, multicast;
  };
  // Several rows sit at the edge of a range: febf::1 is in the last block of fe80::/10 and fec0::1
  // just past it, and ::2 differs from the loopback address in its last byte alone. The ::ffff:
  // rows must be classed as the IPv4 address inside them.
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false},     {"127.255.0.9", true, false, false, false},
      {"::1", true, false, false, false},           {"::ffff:127.0.0.1", true, false, false, false},
      {"169.254.1.1", false, true, false, false},   {"fe80::1", false, true, false, false},
      {"febf::1", false, true, false, false},       {"fec0::1", false, false, false, false},
      {"0.0.0.0", false, false, true, false},       {"::", false, false, true, false},
      {"224.0.0.1", false, false, false, true},     {"239.255.255.250", false, false, false, true},
      {"ff02::1", false, false, false, true},       {"::ffff:224.0.0.1", false, false, false, true},
      {"192.168.1.10", false, false, false, false}, {"2001:db8::1", false, false, false, false},
      {"::2", false, false, false, false},          {"::ffff:192.0.2.1", false, false, false, false},
  };
  for (const auto& c : cases) {
    IpAddr a = IpAddr::Parse(c.text).value();
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linkLocal) << c.text;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.text;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.text;
    // The wanted value is derived from the four columns, so a new row needs no separate entry for
    // it.
    EXPECT_EQ(a.IsHostOrLinkScope(), c.loopback || c.linkLocal || c.unspecified || c.multicast) << c.text;
  }
  EXPECT_EQ(IpAddr::Parse("::ffff:192.0.2.1")->Unmap(), IpAddr::V4(192, 0, 2, 1));
  // An address that is not mapped must come back equal to itself.
  EXPECT_EQ(IpAddr::Parse("2001:db8::1")->Unmap(), *IpAddr::Parse("2001:db8::1"));
  // The invalid address is stored as zeros but has no bytes to show, so it must not pass for
  // 0.0.0.0.
  EXPECT_FALSE(IpAddr().IsUnspecified());
}

TEST(IpAddrTest, BytesAndOrder) {
  const uint8_t v4[] = {192, 0, 2, 1};
  // The initializer zeroes the remaining bytes; with the last one set to 1 this is fd00::1.
  uint8_t v6[16] = {0xfd};
  v6[15] = 1;
  EXPECT_EQ(IpAddr::FromBytes(v4), IpAddr::V4(192, 0, 2, 1));
  EXPECT_EQ(IpAddr::FromBytes(v6), *IpAddr::Parse("fd00::1"));
  // Five bytes fit neither family.
  EXPECT_FALSE(IpAddr::FromBytes(std::span<const uint8_t>(v6, 5)).Valid());
  EXPECT_FALSE(IpAddr().Valid());
  EXPECT_TRUE(IpAddr().Bytes().empty());

  // The zero IPv4 address is an address, unlike the invalid one; so is
  // ::ffff:0.0.0.0 beside 0.0.0.0, and a scope tells two link-local addresses apart.
  EXPECT_NE(*IpAddr::Parse("0.0.0.0"), IpAddr());
  // Comparison does not unmap: the family differs, so code that wants the two to match has to call
  // Unmap() first.
  EXPECT_NE(*IpAddr::Parse("::ffff:0.0.0.0"), *IpAddr::Parse("0.0.0.0"));
  EXPECT_NE(*IpAddr::Parse("fe80::1%1"), *IpAddr::Parse("fe80::1%2"));
  EXPECT_EQ(IpAddr::Parse("fe80::1%3")->Scope(), 3u);
  // Invalid before IPv4 before IPv6, then by bytes: a map of addresses keeps them apart.
  EXPECT_LT(IpAddr(), IpAddr::V4(0, 0, 0, 0));
  // The family is compared before the bytes, so the highest IPv4 address still sorts below the
  // lowest IPv6 one.
  EXPECT_LT(IpAddr::V4(255, 255, 255, 255), *IpAddr::Parse("::"));
  EXPECT_LT(IpAddr::V4(10, 0, 0, 2), IpAddr::V4(10, 0, 0, 10));
}

TEST(IpPrefixTest, Text) {
  EXPECT_FALSE(IpPrefix::Parse("10.0.0.1"));
  // The limit depends on the family: 33 is too long for IPv4, as 129 is for IPv6 below.
  EXPECT_FALSE(IpPrefix::Parse("10.0.0.1/33"));
  EXPECT_FALSE(IpPrefix::Parse("10.0.0.1/-1"));
  EXPECT_FALSE(IpPrefix::Parse("::1/129"));
  EXPECT_FALSE(IpPrefix::Parse("10.0.0.1/8x"));
  EXPECT_FALSE(IpPrefix::Parse("nonsense/8"));
  EXPECT_EQ(IpPrefix::Parse("fd00::1/64")->Masked().String(), "fd00::/64");
  // Parsing keeps host bits, and String() prints them unless Masked() is called first.
  EXPECT_EQ(IpPrefix::Parse("10.1.2.3/32")->String(), "10.1.2.3/32");
}

TEST(IpPrefixTest, ContainsAndMask) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool want;
  };
  // fd00::/9 shows a length that ends inside a byte: the ninth bit is the top bit of the second
  // byte, 0 in fd00 and 1 in fd80.
  const Case cases[] = {
      {"10.1.0.0/16", "10.1.255.255", true}, {"10.1.0.0/16", "10.2.0.0", false},
      {"10.1.2.3/16", "10.1.9.9", true},                                   // host bits play no part
      {"0.0.0.0/0", "203.0.113.7", true},    {"0.0.0.0/0", "::1", false},  // families never mix
      {"fd00::/8", "fdff::1", true},         {"fd00::/9", "fd80::1", false},
      {"10.0.0.7/32", "10.0.0.7", true},     {"10.0.0.7/32", "10.0.0.6", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IpPrefix::Parse(c.prefix)->Contains(*IpAddr::Parse(c.addr)), c.want) << c.prefix << " " << c.addr;
  }
  // Both have a bit length of 0, so the length comparison would let them through; the Valid() test
  // gives the answer.
  EXPECT_FALSE(IpPrefix().Contains(IpAddr()));
  EXPECT_FALSE(IpPrefix::Parse("fe80::1%1/64")) << "a prefix has no zone";
  // A /21 keeps five bits of the third byte: 9 is 00001001, and f8 leaves 8.
  EXPECT_EQ(IpPrefix::Parse("10.9.9.9/21")->Masked().String(), "10.9.8.0/21");
  EXPECT_EQ(IpPrefix::Parse("10.0.0.1/0")->Masked().String(), "0.0.0.0/0");

  uint8_t b[3] = {0xff, 0xff, 0xff};
  // Thirteen bits are one full byte and five bits of the next, 11111000 or f8.
  MaskBits(b, 13);
  EXPECT_EQ(b[0], 0xff);
  EXPECT_EQ(b[1], 0xf8);
  EXPECT_EQ(b[2], 0x00);
}

TEST(AddrPortTest, Text) {
  struct Case {
    const char* text;
    const char* want;  // String(), or the error text
    bool ok;
  };
  const Case cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", true},
      {"[2001:DB8:0::1]:7", "[2001:db8::1]:7", true},
      {"[fe80::1%1]:0", "[fe80::1%1]:0", true},
      {"0.0.0.0:65535", "0.0.0.0:65535", true},
      {"192.0.2.1", "invalid endpoint 192.0.2.1: missing port", false},
      {"192.0.2.1:", "invalid endpoint 192.0.2.1:: bad port", false},
      {"192.0.2.1:65536", "invalid endpoint 192.0.2.1:65536: bad port", false},
      {"192.0.2.1:+80", "invalid endpoint 192.0.2.1:+80: bad port", false},
      {"2001:db8::1:80", "invalid endpoint 2001:db8::1:80", false},
      {"[2001:db8::1]80", "invalid endpoint [2001:db8::1]80", false},
      {"[2001:db8::1]", "invalid endpoint [2001:db8::1]", false},
      {"[192.0.2.1]:80", "invalid endpoint [192.0.2.1]:80", false},
      {"host.example:80", "invalid endpoint host.example:80: invalid IP address host.example", false},
      {"", "invalid endpoint : missing port", false},
  };
  for (const auto& c : cases) {
    auto ap = AddrPort::Parse(c.text);
    if (c.ok) {
      ASSERT_TRUE(ap) << c.text << ": " << ap.error().Text();
      EXPECT_EQ(ap->String(), c.want);
    } else {
      ASSERT_FALSE(ap) << c.text;
      EXPECT_EQ(ap.error().Text(), c.want);
    }
  }
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((AddrPort{IpAddr::V4(10, 0, 0, 1), 5}).String(), "10.0.0.1:5");
  EXPECT_EQ((AddrPort{*IpAddr::Parse("fd00::1"), 5}).String(), "[fd00::1]:5");
  EXPECT_LT((AddrPort{IpAddr::V4(10, 0, 0, 1), 9}), (AddrPort{IpAddr::V4(10, 0, 0, 2), 1}));
}

TEST(AddrPortTest, SockaddrRoundTrip) {
  for (const char* text : {"192.0.2.1:51820", "[2001:db8::1]:443", "[fe80::1%4]:7", "0.0.0.0:0"}) {
    auto ap = AddrPort::Parse(text).value();
    // Left uninitialized, since ToSockaddr clears the whole structure before filling it.
    sockaddr_storage sa;
    socklen_t len = ap.ToSockaddr(sa);
    EXPECT_EQ(sa.ss_family, ap.Addr.Is4() ? AF_INET : AF_INET6) << text;
    EXPECT_EQ(len, ap.Addr.Is4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << text;
    // Equality includes the scope, so the row with %4 fails if either direction loses it.
    EXPECT_EQ(AddrPort::FromSockaddr(sa), ap) << text;
  }
  sockaddr_storage sa;
  (AddrPort{IpAddr::V4(127, 0, 0, 1), 0x1234}).ToSockaddr(sa);
  const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
  // The two bytes of 0x1234 differ, so a missing byte swap would show as 0x3412 on a little-endian
  // host.
  EXPECT_EQ(ntohs(in.sin_port), 0x1234);
  EXPECT_EQ(ntohl(in.sin_addr.s_addr), 0x7f000001u);
  (AddrPort{*IpAddr::Parse("fe80::1%4"), 1}).ToSockaddr(sa);
  // The scope is stored in host order, so it is compared without conversion.
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6&>(sa).sin6_scope_id, 4u);
}

}  // namespace
}  // namespace holvane
