// The pure parts of the tunnel interface: the /48 of an IPv6 address and
// the difference between installed and wanted host routes.
#include "tun/interface.h"

#include <gtest/gtest.h>

namespace holvane::tun {
namespace {

// "" is the absent (invalid) address.
IpAddr ip(std::string_view s) { return s.empty() ? IpAddr() : IpAddr::Parse(s).value(); }

// Keeps the order of `v`, so comparing the texts also checks how the two lists are sorted.
std::vector<std::string> texts(const std::vector<IpAddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

TEST(ULA48, ClearsEverythingPastTheFortyEighthBit) {
  EXPECT_EQ(ULA48(ip("fd7a:1:2:3::5")).String(), "fd7a:1:2::/48");
  // Three groups of 16 bits make 48, so the fourth group is cleared along with the whole lower
  // half.
  EXPECT_EQ(ULA48(ip("fd7a:ffff:ffff:ffff:ffff:ffff:ffff:ffff")).String(), "fd7a:ffff:ffff::/48");
  auto zoned = ULA48(ip("fe80::1%3"));
  EXPECT_EQ(zoned.Addr().Scope(), 0u) << "the zone is dropped";
  EXPECT_EQ(zoned.String(), "fe80::/48");
  EXPECT_FALSE(ULA48(ip("198.18.0.5")).Valid());
  EXPECT_FALSE(ULA48(IpAddr()).Valid());
}

TEST(VPNv4Pool, IsTheBenchmarkingRange) {
  EXPECT_EQ(VPNv4Pool().String(), "198.18.0.0/15");
  // A /15 leaves the last bit of the second octet free: 18 and 19 differ only there and are both
  // inside, while 20 changes a bit of the prefix.
  EXPECT_TRUE(VPNv4Pool().Contains(ip("198.19.255.255")));
  EXPECT_FALSE(VPNv4Pool().Contains(ip("198.20.0.0")));
}

TEST(DiffV4Routes, AddsWhatIsMissingAndDeletesWhatIsNotWanted) {
  struct Case {
    const char* name;
    std::vector<std::string> have, want;
    std::vector<std::string> add, del;
  };
  // In the last case .2 and .4 are installed and .4 and .3 wanted: .3 is added, .2 deleted, and .4
  // is in neither list.
  const Case cases[] = {
      {"a repeat and an IPv6 address add one route",
       {},
       {"198.18.0.2", "198.18.0.2", "fd7a:1:2:3::2"},
       {"198.18.0.2"},
       {}},
      {"numerical order, not textual", {}, {"198.18.0.10", "198.18.0.9"}, {"198.18.0.9", "198.18.0.10"}, {}},
      {"deletions in numerical order",
       {"198.18.0.3", "198.18.0.10", "198.18.0.9"},
       {"198.18.0.3"},
       {},
       {"198.18.0.9", "198.18.0.10"}},
      {"an empty list deletes every route", {"198.18.0.2", "198.18.0.3"}, {}, {}, {"198.18.0.2", "198.18.0.3"}},
      {"nothing to do; an absent address skipped", {"198.18.0.2"}, {"", "198.18.0.2"}, {}, {}},
      {"both at once", {"198.18.0.2", "198.18.0.4"}, {"198.18.0.4", "198.18.0.3"}, {"198.18.0.3"}, {"198.18.0.2"}},
  };
  for (const auto& c : cases) {
    // The set sorts what a case lists: .3, .10, .9 is walked as .3, .9, .10, so the deletions come
    // out as .9, .10.
    std::set<IpAddr> have;
    for (const auto& s : c.have) have.insert(ip(s));
    std::vector<IpAddr> want;
    // `want` stays a vector, since repeats and order are part of the input under test; "" becomes
    // an address that is not IPv4 and is skipped.
    for (const auto& s : c.want) want.push_back(ip(s));
    auto d = DiffV4Routes(have, want);
    EXPECT_EQ(texts(d.toAdd), c.add) << c.name;
    EXPECT_EQ(texts(d.toDel), c.del) << c.name;
  }
}

}  // namespace
}  // namespace holvane::tun
