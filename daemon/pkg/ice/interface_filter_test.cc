// Which local interfaces and addresses an agent gathers on.
#include "ice/interface_filter.h"

#include <gtest/gtest.h>

namespace holvane::ice {
namespace {

TEST(InterfaceFilterTest, Names) {
  struct Case {
    std::vector<std::string> exclude;
    const char* name;
    bool usable;
  };
  // The excluded names and the tunnel prefixes are matched differently: "eth01" passes beside an
  // excluded "eth0", while "utun3" is refused for how it begins.
  const Case cases[] = {
      {{}, "eth0", true},
      {{"eth0"}, "eth0", false},
      {{"eth0"}, "eth01", true},  // equal names only, not prefixes
      {{"eth0"}, "Eth0", true},   // byte for byte
      {{"wlan0", "eth0"}, "eth0", false},
      {{}, "utun3", false},
      {{}, "utun", false},
      {{}, "holvane0", false},
      {{"eth0"}, "holvane0", false},
      {{}, "Utun3", true},  // the tunnel prefixes are case-sensitive
      {{}, "Holvane0", true},
      {{}, "tun0", true},
      {{""}, "eth0", true},  // an empty entry excludes nothing
      {{""}, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildInterfaceFilter(c.exclude)(c.name), c.usable) << c.name;
  }
  EXPECT_TRUE(isVPNInterface("utun0"));
  EXPECT_TRUE(isVPNInterface("holvane-x"));
  EXPECT_FALSE(isVPNInterface("eth0"));
}

TEST(InterfaceFilterTest, Addresses) {
  auto ip = [](const char* t) { return IpAddr::Parse(t).value(); };
  // Each entry gives the interface name, whether it is up, whether it is a loopback interface, and
  // the address.
  const std::vector<InterfaceAddress> listed = {
      {"lo", true, true, ip("127.0.0.1")},
      {"lo", true, true, ip("::1")},
      {"eth0", true, false, ip("192.168.1.10")},
      {"eth0", true, false, ip("fe80::1%1")},
      {"eth0", true, false, ip("2001:db8::10")},
      {"eth1", false, false, ip("10.1.0.5")},  // down
      {"eth2", true, false, ip("169.254.7.7")},
      {"eth3", true, false, ip("10.2.0.5")},
      {"utun", true, false, ip("100.64.0.1")},
      {"holvane0", true, false, ip("100.64.0.2")},
      {"Utun3", true, false, ip("10.3.0.5")},
      {"odd", true, false, ip("127.0.0.2")},  // a loopback address on another interface
  };
  std::vector<IpAddr> want = {ip("192.168.1.10"), ip("2001:db8::10"), ip("10.2.0.5"), ip("10.3.0.5")};
  EXPECT_EQ(usableAddresses(listed, buildInterfaceFilter({})), want);
  want = {ip("192.168.1.10"), ip("2001:db8::10"), ip("10.3.0.5")};
  EXPECT_EQ(usableAddresses(listed, buildInterfaceFilter({"eth3"})), want);

  // From here on the machine's real interfaces are read. What they are is not known, so the test
  // relies on nothing but lo.
  auto here = ListInterfaceAddresses();
  ASSERT_TRUE(here) << here.error().Text();
  bool sawLoopback = false;
  // The flag and the address must agree in the same entry.
  for (const auto& a : *here) sawLoopback = sawLoopback || (a.Loopback && a.Addr.IsLoopback());
  EXPECT_TRUE(sawLoopback) << "every namespace lists lo";
  // The list may be empty, where lo is the only interface, and that passes.
  for (const IpAddr& a : usableAddresses(*here, buildInterfaceFilter({}))) EXPECT_FALSE(a.IsLoopback());
}

}  // namespace
}  // namespace holvane::ice
