// The tunnel interface on Linux, each test in a network namespace of its
// own: addresses made exact, the /48 route, peer host routes, the interface
// lookup, forwarding switches and the nftables rule, what Close leaves (and
// what a killed holder left), and GetIPC racing Close. What the kernel holds
// is read back with `ip` and `nft`.
#include "tun/linux_interface.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "testsupport/temp_dir.h"
#include "tun/addresses.h"
#include "tun/firewall.h"
#include "tun/routes.h"
#include "tun/testing.h"
#include "wg/keypair.h"

namespace holvane::tun {
namespace {

using namespace std::chrono_literals;
using testing::FirstWords;
using testing::Lines;
using testing::ReadInNetns;
using testing::TestBind;
namespace fs = std::filesystem;

IpAddr ip(std::string_view s) { return IpAddr::Parse(s).value(); }
IpPrefix prefix(std::string_view s) { return IpPrefix::Parse(s).value(); }

// Gives each test a namespace and the means to act in it. A network namespace belongs to a thread
// on Linux, so code under test goes through `in`, while `ip` and `nft` run as programs that are
// told the namespace and can be called from the test's own thread.
class InterfaceNetns : public ::testing::Test {
 protected:
  testsupport::NetnsLab lab{"hvi"};
  std::string ns;

  // A fatal failure here keeps gtest from running the test body, so the tests can take `ns` as
  // set.
  void SetUp() override {
    HOLVANE_NEEDS_NETNS_AND_NFT();
    auto made = lab.Add("N");
    ASSERT_TRUE(made) << made.error().Text();
    ns = *made;
  }

  // Runs `fn` on a thread inside the namespace.
  template <typename F>
  void in(F fn) {
    // A fatal assertion inside `fn` returns only from `fn`, and the test goes on behind this call.
    // Whatever `fn` was to produce has to be checked again out here.
    ASSERT_TRUE(testsupport::RunInNetns(ns, fn));
  }
  // `ip` output inside the namespace; the error's text when it fails.
  std::string ipOut(const std::vector<std::string>& args) {
    // The error text takes the place of the output, so a check that looks for something in it
    // fails and can print the cause.
    auto r = lab.Ip(ns, args);
    return r ? r->out : "error: " + r.error().Text();
  }
  // `input` becomes the program's standard input, which nft reads as a ruleset when called with
  // "-f -".
  Result<CommandOutput> nft(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all = {"netns", "exec", ns, testsupport::kNftProgram};
    all.insert(all.end(), args.begin(), args.end());
    return RunCommand(testsupport::kIpProgram, all, input);
  }
  // Compares whole lines, so a table of another family or with a longer name is not counted. If
  // nft fails, the test is marked failed and the count is 0.
  int holvaneTables() {
    auto r = nft({"list", "tables"});
    EXPECT_TRUE(r) << r.error().Text();
    int n = 0;
    for (const auto& line : Lines(r ? r->out : "")) n += line == "table inet holvane";
    return n;
  }
  // Returns null when creation fails, because the assertion leaves only the lambda; callers
  // therefore check the pointer before using it. The interface outlives the thread it was made on,
  // and its netlink socket stays bound to the namespace it was opened in.
  std::unique_ptr<Interface> make(const std::string& name, std::vector<IpPrefix> addrs, LinuxOptions opts = {}) {
    std::unique_ptr<Interface> iface;
    in([&] {
      auto r = NewWithBind(name, std::move(addrs), TestBind(), std::move(opts));
      ASSERT_TRUE(r) << r.error().Text();
      iface = std::move(*r);
    });
    return iface;
  }
  // Close also runs on a thread of the namespace, so none of its clean-up steps can depend on
  // where the test's own thread is.
  void closeIn(Interface& iface) {
    in([&] { EXPECT_TRUE(iface.Close()); });
  }
};

// The demonstration of the whole: the daemon's two addresses, three peers,
// three host routes; then nothing left after Close.
TEST_F(InterfaceNetns, UtunCarriesExactlyItsAddressesRoutesAndRuleUntilClosed) {
  auto iface = make("utun", {prefix("198.18.0.5/32"), prefix("fd7a:1:2:3::5/128")});
  ASSERT_TRUE(iface);
  EXPECT_EQ(iface->Name(), "utun");
  std::string config = "private_key=" + HexEncode(wg::GenerateKeyPair()->Private) + "\nlisten_port=0\n";
  for (int i = 6; i <= 8; ++i) {
    config += "public_key=" + HexEncode(wg::GenerateKeyPair()->Public) + "\nallowed_ip=198.18.0." + std::to_string(i) +
              "/32\n";
  }
  in([&] {
    ASSERT_TRUE(iface->ConfigureIPC(config));
    ASSERT_TRUE(iface->Up());
    // The order of the wanted list carries no meaning: .8, .6, .7 goes in, and the routes are read
    // back below as .6, .7, .8.
    std::vector<IpAddr> want = {ip("198.18.0.8"), ip("198.18.0.6"), ip("198.18.0.7")};
    auto synced = iface->SyncPeerV4Routes(want);
    ASSERT_TRUE(synced) << synced.error().Text();
  });
  auto got = iface->GetIPC();
  ASSERT_TRUE(got);
  // One public_key line stands for one peer; the device's own key is listed as private_key and is
  // not counted.
  size_t peers = 0;
  for (const auto& line : Lines(*got)) peers += line.starts_with("public_key=");
  EXPECT_EQ(peers, 3u) << *got;
  // The brief form is one line with the link's name, its state and then its addresses, which is
  // why the comparison below starts at the third word. The length check before it keeps begin() +
  // 2 within the vector.
  std::string brief = ipOut({"-br", "addr", "show", "utun"});
  auto words = [](const std::string& s) {
    std::vector<std::string> w;
    std::istringstream in(s);
    for (std::string x; in >> x;) w.push_back(x);
    return w;
  };
  auto fields = words(brief);
  ASSERT_GE(fields.size(), 2u) << brief;
  // Equality, not a search: a link-local address that the kernel added by itself would fail this
  // too.
  EXPECT_EQ(std::vector<std::string>(fields.begin() + 2, fields.end()),
            (std::vector<std::string>{"198.18.0.5/32", "fd7a:1:2:3::5/128"}))
      << brief;
  EXPECT_NE(ipOut({"-6", "route", "show", "dev", "utun"}).find("fd7a:1:2::/48"), std::string::npos);
  EXPECT_EQ(FirstWords(ipOut({"-4", "route", "show", "dev", "utun"})),
            (std::vector<std::string>{"198.18.0.6", "198.18.0.7", "198.18.0.8"}));
  auto table = nft({"list", "table", "inet", "holvane"});
  ASSERT_TRUE(table) << table.error().Text();
  // Matched in the form in which nft prints rules. A packet from utun back to utun does not match
  // the rule and may pass; one from utun to another link is dropped.
  EXPECT_NE(table->out.find("iifname \"utun\" oifname != \"utun\" drop"), std::string::npos) << table->out;
  EXPECT_NE(table->out.find("hook forward"), std::string::npos) << table->out;
  // Input from the tunnel only for its own addresses.
  EXPECT_NE(table->out.find("hook input"), std::string::npos) << table->out;
  // The last pattern cannot be satisfied by the forward rule, where oifname stands between the
  // name and "drop". The searches show that the rules are present, not the order they stand in.
  for (const char* rule : {"iifname \"utun\" ip daddr 198.18.0.5 accept",
                           "iifname \"utun\" ip6 daddr fd7a:1:2:3::5 accept", "iifname \"utun\" drop"}) {
    EXPECT_NE(table->out.find(rule), std::string::npos) << rule << "\n" << table->out;
  }
  EXPECT_EQ(ReadInNetns(ns, "/proc/sys/net/ipv4/conf/utun/forwarding"), "1");
  // The file exists only on kernels with the per-interface switch; elsewhere there is no value to
  // check.
  if (auto ff = ReadInNetns(ns, "/proc/sys/net/ipv6/conf/utun/force_forwarding")) {
    EXPECT_EQ(*ff, "1");
  }
  EXPECT_EQ(ReadInNetns(ns, "/proc/sys/net/ipv6/conf/all/forwarding"), "0") << "the host-wide switch stays off";

  closeIn(*iface);
  EXPECT_FALSE(lab.Ip(ns, {"link", "show", "utun"})) << "the link is gone";
  // Searches all tables, so the local table's entry for the tunnel's own address has to be gone as
  // well.
  EXPECT_EQ(ipOut({"-4", "route", "show", "table", "all", "dev", "utun"}).find("198.18.0."), std::string::npos);
  EXPECT_FALSE(nft({"list", "table", "inet", "holvane"})) << "the table is gone";
  EXPECT_FALSE(ReadInNetns(ns, "/proc/sys/net/ipv4/conf/utun/forwarding")) << "and the interface's switches";
  // The closed interface still holds its device object, so this call reaches it and gets the
  // device's own error.
  auto after = iface->GetIPC();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(wireguard::kErrDeviceClosed));
  EXPECT_TRUE(iface->Close()) << "closing again does nothing";
  // Needs no thread in the namespace: the closed flag is tested before the netlink socket is used.
  // On an open interface an empty list would mean deleting every peer route.
  auto late = iface->SyncPeerV4Routes({});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrClosed));
}

TEST_F(InterfaceNetns, AddressesBecomeExactlyTheWantedOnes) {
  std::string name = lab.Name("a");
  std::unique_ptr<LinuxTun> tun;
  in([&] { tun = LinuxTun::Create(name).value(); });
  // An unwanted address, a wanted one already there, and a wanted address
  // with the wrong length (besides whatever link-local address the kernel made).
  for (const char* a : {"10.9.9.9/24", "198.18.0.5/32", "fd7a:1:2:3::5/64"}) {
    // fd7a:1:2:3::5/64 has the wanted address but not the wanted length, so comparing addresses
    // alone would wrongly keep it.
    ASSERT_TRUE(lab.Ip(ns, {"addr", "add", a, "dev", name}));
  }
  const std::vector<IpPrefix> want = {prefix("198.18.0.5/32"), prefix("fd7a:1:2:3::5/128")};
  in([&] {
    auto nl = Netlink::Open();
    ASSERT_TRUE(nl);
    auto r = AssignAddrs(*nl, name, want, {});
    ASSERT_TRUE(r) << r.error().Text();
    // Again: nothing changes, and the /48 route that is there already is no error.
    r = AssignAddrs(*nl, name, want, {});
    EXPECT_TRUE(r) << r.error().Text();
  });
  EXPECT_EQ(Lines(ipOut({"-o", "addr", "show", "dev", name})).size(), 2u) << ipOut({"addr", "show", "dev", name});
  std::string shown = ipOut({"addr", "show", "dev", name});
  EXPECT_NE(shown.find("inet 198.18.0.5/32"), std::string::npos) << shown;
  EXPECT_NE(shown.find("inet6 fd7a:1:2:3::5/128"), std::string::npos) << shown;
  EXPECT_EQ(Lines(ipOut({"-6", "route", "show", "dev", name, "fd7a:1:2::/48"})).size(), 1u);
}

// Installed routes and a wanted list in, routes on the tunnel and on
// another link out.
TEST_F(InterfaceNetns, HostRoutesFollowTheWantedList) {
  std::string tunName = lab.Name("t"), otherName = lab.Name("o");
  std::unique_ptr<LinuxTun> tun, other;
  in([&] {
    tun = LinuxTun::Create(tunName).value();
    other = LinuxTun::Create(otherName).value();
  });
  // The interface needs an address of its own for the case in which the wanted list names
  // 198.18.0.1.
  ASSERT_TRUE(lab.Ip(ns, {"addr", "add", "198.18.0.1/32", "dev", tunName}));
  struct Case {
    const char* name;
    std::vector<std::string> onTun, onOther, want;
    std::vector<std::string> tunAfter, otherAfter;
  };
  // In "additions and deletions" the tunnel starts with .2 and .3 and wants .3, .10 and .9: .2 is
  // deleted, .9 and .10 are added and .3 stays. In the last case .6 is wanted on the tunnel
  // although the other link has it, so it ends up on both.
  const Case cases[] = {
      {"a repeat and an IPv6 address add one",
       {},
       {},
       {"198.18.0.2", "198.18.0.2", "fd7a:1:2:3::2"},
       {"198.18.0.2"},
       {}},
      {"additions and deletions",
       {"198.18.0.2", "198.18.0.3"},
       {},
       {"198.18.0.3", "198.18.0.10", "198.18.0.9"},
       {"198.18.0.3", "198.18.0.9", "198.18.0.10"},
       {}},
      {"an empty list removes every peer route", {"198.18.0.3", "198.18.0.4"}, {}, {}, {}, {}},
      {"a route to the interface's own address goes, and never comes", {"198.18.0.1"}, {}, {"198.18.0.1"}, {}, {}},
      {"another link's route is never touched",
       {},
       {"198.18.0.5", "198.18.0.6"},
       {"198.18.0.6"},
       {"198.18.0.6"},
       {"198.18.0.5", "198.18.0.6"}},
  };
  // Sorts as text, which puts .10 before .3. That does no harm, as both sides of a comparison go
  // through it and only the contents count.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (const auto& c : cases) {
    for (const auto& dev : {tunName, otherName})
      (void)lab.Ip(ns, {"-4", "route", "flush", "dev", dev, "table", "main"});
    for (const auto& a : c.onTun) ASSERT_TRUE(lab.Ip(ns, {"route", "add", a + "/32", "dev", tunName})) << c.name;
    // On the other link with a metric of its own, so the same address can also go to the tunnel.
    for (const auto& a : c.onOther) {
      ASSERT_TRUE(lab.Ip(ns, {"route", "add", a + "/32", "dev", otherName, "metric", "50"})) << c.name;
    }
    std::vector<IpAddr> want;
    for (const auto& s : c.want) want.push_back(ip(s));
    in([&] {
      auto nl = Netlink::Open();
      ASSERT_TRUE(nl);
      auto r = SyncV4HostRoutes(*nl, tunName, want, {});
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    });
    EXPECT_EQ(sorted(FirstWords(ipOut({"-4", "route", "show", "dev", tunName}))), sorted(c.tunAfter)) << c.name;
    EXPECT_EQ(sorted(FirstWords(ipOut({"-4", "route", "show", "dev", otherName}))), sorted(c.otherAfter)) << c.name;
  }
}

TEST_F(InterfaceNetns, RouteAlreadyPresentOrAlreadyGoneIsNoError) {
  std::string name = lab.Name("r");
  std::unique_ptr<LinuxTun> tun;
  in([&] {
    tun = LinuxTun::Create(name).value();
    auto nl = Netlink::Open();
    ASSERT_TRUE(nl);
    auto index = nl->LinkIndex(name, {});
    ASSERT_TRUE(index);
    for (const char* p : {"198.18.0.9/32", "fd7a:1:2::/48"}) {
      // The kernel refuses a route it already has, and the second AddRoute has to report that as
      // success. Callers can then repeat an addition without looking first.
      EXPECT_TRUE(nl->AddRoute(*index, prefix(p)));
      auto again = nl->AddRoute(*index, prefix(p));
      EXPECT_TRUE(again) << p << ": " << again.error().Text();
    }
    // Only the /32 is listed; the IPv6 /48 added in the same loop is not an IPv4 host route.
    EXPECT_EQ(nl->V4HostRoutes(*index).value(), std::vector<IpAddr>{ip("198.18.0.9")});
    EXPECT_TRUE(nl->DeleteRoute(*index, prefix("198.18.0.9/32")));
    // The kernel answers with an error when the route does not exist; DeleteRoute has to take that
    // as done, since the wanted state is reached.
    auto gone = nl->DeleteRoute(*index, prefix("198.18.0.9/32"));
    EXPECT_TRUE(gone) << gone.error().Text();
    EXPECT_TRUE(nl->V4HostRoutes(*index).value().empty());
  });
}

TEST_F(InterfaceNetns, LookupWaitsForALateInterfaceAndGivesUpWithTheLastError) {
  std::string name = lab.Name("l");
  in([&] {
    auto nl = Netlink::Open();
    ASSERT_TRUE(nl);
    std::unique_ptr<LinuxTun> late;
    // Made on a thread of this namespace while the lookup is under way.
    std::thread maker([&] {
      // With tries 200 ms apart, those at about 0 and 200 ms find nothing and the one at about 400
      // ms is the first that can succeed. A new thread starts in the namespace of the thread that
      // creates it, so the device appears where the lookup searches.
      std::this_thread::sleep_for(300ms);
      late = LinuxTun::Create(name).value();
    });
    auto found = nl->LinkIndex(name, {});  // the daemon's 10 tries, 200 ms apart
    // Joined before anything that could leave the lambda: destroying a running std::thread ends
    // the process, and the maker writes to `late`, which lives in this scope.
    maker.join();
    EXPECT_TRUE(found) << found.error().Text();

    auto start = std::chrono::steady_clock::now();
    // The short delay keeps the failing lookup near 90 ms; with the 200 ms delay its nine waits
    // would take 1.8 s.
    auto never = nl->LinkIndex("hvnever", {.attempts = 10, .delay = 10ms});
    ASSERT_FALSE(never);
    EXPECT_TRUE(never.error().Text().starts_with("lookup interface \"hvnever\": ")) << never.error().Text();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms) << "nine waits between ten tries";
  });
}

// The forwarding switches under a sysctl tree of the test's own, so both
// kernels (with and without per-interface IPv6 forwarding) are covered.
TEST_F(InterfaceNetns, ForwardingSwitchesAreReadThenSetAndTurnedBack) {
  // A row gives each switch's content before the interface is made, while it is open and after
  // Close. A null pointer stands for a file that does not exist, before or after.
  struct Case {
    const char* name;
    const char* v4;
    const char* v6;  // nullptr: the kernel lacks force_forwarding
    const char* v4Up;
    const char* v6Up;
    const char* v4Closed;
    const char* v6Closed;
    int notices;
  };
  const Case cases[] = {
      {"both off: on while open, off after", "0", "0", "1", "1", "0", "0", 0},
      {"both on already: left as they were", "1", "1", "1", "1", "1", "1", 0},
      {"no per-interface IPv6 switch: IPv4 only, one notice", "0", nullptr, "1", nullptr, "0", nullptr, 1},
  };
  for (const auto& c : cases) {
    testsupport::TempDir root;
    std::string name = lab.Name("f");
    auto v4 = root.Join("net/ipv4/conf/" + name + "/forwarding");
    auto v6 = root.Join("net/ipv6/conf/" + name + "/force_forwarding");
    auto all6 = root.Join("net/ipv6/conf/all/forwarding");
    fs::create_directories(fs::path(v4).parent_path());
    // The folder is made even when the switch is left out, so opening the switch fails with ENOENT
    // for the file itself, the error that Forwarding takes as "this kernel lacks it".
    fs::create_directories(fs::path(v6).parent_path());
    fs::create_directories(fs::path(all6).parent_path());
    std::ofstream(v4) << c.v4 << "\n";
    if (c.v6 != nullptr) std::ofstream(v6) << c.v6 << "\n";
    std::ofstream(all6) << "0\n";
    std::vector<std::string> logged;
    LinuxOptions opts;
    // Redirects the switches only; the TUN device, its address and the nftables table are real
    // ones in the namespace.
    opts.sysctlRoot = root.Path();
    // The interface keeps this callback and may call it while closing, its destructor included.
    // `logged` is therefore declared before `iface` and outlives it.
    opts.log = [&](std::string_view m) { logged.emplace_back(m); };
    // A missing file gives nullopt, so "absent" and "0" stay distinct; the newline at the end of
    // the file is trimmed.
    auto read = [](const std::string& p) -> std::optional<std::string> {
      if (auto r = ReadWholeFile(p)) return std::string(TrimSpace(*r));
      return std::nullopt;
    };
    auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };

    auto iface = make(name, {prefix("198.18.0.5/32")}, opts);
    ASSERT_TRUE(iface) << c.name;
    // Where the switch already held "1", it is only read and not recorded as turned on, so it must
    // still hold "1" after Close.
    EXPECT_EQ(read(v4), opt(c.v4Up)) << c.name;
    EXPECT_EQ(read(v6), opt(c.v6Up)) << c.name;
    EXPECT_EQ(holvaneTables(), 1) << c.name;
    closeIn(*iface);
    // Under /proc the switches vanish with the interface. These plain files stay, which makes the
    // write that turns them back off visible.
    EXPECT_EQ(read(v4), opt(c.v4Closed)) << c.name;
    EXPECT_EQ(read(v6), opt(c.v6Closed)) << c.name;
    EXPECT_EQ(read(all6), "0") << c.name << ": the host-wide switch is never written";
    EXPECT_EQ(std::count(logged.begin(), logged.end(), std::string(kIPv6RelayUnavailable)), c.notices) << c.name;
    // Together with the line above this means that nothing but the notice was logged, so no
    // clean-up step reported a failure.
    EXPECT_EQ(logged.size(), static_cast<size_t>(c.notices)) << c.name;
    EXPECT_EQ(holvaneTables(), 0) << c.name;
  }
}

TEST_F(InterfaceNetns, AFailedStepLeavesNoDeviceRouteOrRule) {
  testsupport::TempDir root;  // no IPv4 switch in it: the step after the rule fails
  std::string name = lab.Name("x");
  LinuxOptions opts;
  opts.sysctlRoot = root.Path();
  in([&] {
    // The two addresses make the earlier steps do real work: by the time forwarding fails, the
    // link, its addresses, the /48 route and the nftables table exist and have to be undone.
    auto r = NewWithBind(name, {prefix("198.18.0.5/32"), prefix("fd7a:1:2:3::5/128")}, TestBind(), opts);
    ASSERT_FALSE(r);
    // Each layer puts its own step in front of the cause: NewWithBind, then Forwarding, then the
    // switch. Family 2 is AF_INET, whose switch is not optional, so the ENOENT that would be
    // tolerated for IPv6 ends the creation here.
    EXPECT_EQ(r.error().Text(), "enable forwarding for " + name + ": read ip interface (family 2) on " + name +
                                    ": open " + root.Path() + "/net/ipv4/conf/" + name +
                                    "/forwarding: no such file or directory");
  });
  EXPECT_FALSE(lab.Ip(ns, {"link", "show", name}));
  EXPECT_EQ(ipOut({"route", "show", "table", "all"}).find("198.18.0.5"), std::string::npos);
  EXPECT_EQ(ipOut({"-6", "route", "show", "table", "all"}).find("fd7a"), std::string::npos);
  // The table was installed before the switch was opened; it goes when the half-built Forwarding
  // is destroyed.
  EXPECT_EQ(holvaneTables(), 0);

  in([&] {
    // Linux allows a quote in a link name, so the device is made first and the refusal comes only
    // when the rule is installed. The empty address list skips the address step. The link checked
    // below must be gone again all the same.
    auto r = NewWithBind("hv\"x", {}, TestBind(), {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("cannot be named in a rule"), std::string::npos) << r.error().Text();
  });
  EXPECT_FALSE(lab.Ip(ns, {"link", "show", "hv\"x"}));
  EXPECT_EQ(holvaneTables(), 0);
}

TEST_F(InterfaceNetns, AnEmptyAddressListStillEnablesForwarding) {
  std::string name = lab.Name("e");
  auto iface = make(name, {});
  ASSERT_TRUE(iface);
  EXPECT_EQ(ReadInNetns(ns, "/proc/sys/net/ipv4/conf/" + name + "/forwarding"), "1");
  EXPECT_EQ(holvaneTables(), 1);
  std::string shown = ipOut({"addr", "show", "dev", name});
  // "inet " with the space does not match "inet6", so this looks at IPv4 only. With an empty list
  // the address step does not run, and a link-local IPv6 address from the kernel may remain; hence
  // the next check asks for global scope only.
  EXPECT_EQ(shown.find("inet "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("scope global"), std::string::npos) << shown;
  EXPECT_EQ(ipOut({"-6", "route", "show", "dev", name}).find("/48"), std::string::npos);
  closeIn(*iface);
}

// A daemon killed while it held the interface leaves its table behind (the
// link goes with the process); the next start replaces it.
TEST_F(InterfaceNetns, AKilledHoldersTableIsReplacedNotDuplicated) {
  // The leftover carries two marks, a rule for "stale" and a chain of that name. Loading the new
  // rules on top of the old table would keep both.
  auto left = nft({"-f", "-"},
                  "table inet holvane {\n"
                  "  chain forward {\n"
                  "    type filter hook forward priority filter; policy accept;\n"
                  "    iifname \"utun\" oifname != \"utun\" drop\n"
                  "    iifname \"stale\" drop\n"
                  "  }\n"
                  "  chain stale {\n"
                  "  }\n"
                  "}\n");
  ASSERT_TRUE(left) << left.error().Text();
  auto iface = make("utun", {prefix("198.18.0.5/32")});
  ASSERT_TRUE(iface);
  EXPECT_EQ(holvaneTables(), 1);
  auto table = nft({"list", "table", "inet", "holvane"});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->out.find("stale"), std::string::npos) << table->out;
  // Rules added to the old table would give four drop lines, two old and two new; a replaced table
  // has one in forward and one in input.
  size_t rules = 0;
  for (const auto& line : Lines(table->out)) rules += line.find(" drop") != std::string::npos;
  EXPECT_EQ(rules, 2u) << "one in each chain\n" << table->out;
  closeIn(*iface);
  EXPECT_EQ(holvaneTables(), 0);
}

// At start the daemon takes away a table that a killed one left, unless a
// tunnel of that name is there, which is another daemon's.
TEST_F(InterfaceNetns, ALeftoverTableGoesOnlyWhileNoTunnelHoldsIt) {
  auto left = nft({"-f", "-"},
                  "table inet holvane {\n"
                  "  chain forward {\n"
                  "    type filter hook forward priority filter; policy accept;\n"
                  "  }\n"
                  "}\n");
  ASSERT_TRUE(left) << left.error().Text();
  // Runs inside the namespace, since both the link and the table are looked up in that of the
  // calling thread. A failure counts as "not removed" and also marks the test failed.
  auto removeLeftover = [&] {
    Result<bool> removed = false;
    in([&] { removed = TunnelOnlyRule::RemoveLeftover("utun"); });
    EXPECT_TRUE(removed) << removed.error().Text();
    return removed && *removed;
  };
  EXPECT_TRUE(removeLeftover());
  EXPECT_EQ(holvaneTables(), 0);
  EXPECT_FALSE(removeLeftover()) << "none left";

  auto iface = make("utun", {prefix("198.18.0.5/32")});
  ASSERT_TRUE(iface);
  // The link now exists, so the call has to succeed, report false and leave the table alone.
  EXPECT_FALSE(removeLeftover());
  EXPECT_EQ(holvaneTables(), 1) << "the tunnel's own table stays";
  closeIn(*iface);
}

TEST_F(InterfaceNetns, GetIPCWhileAnotherThreadClosesFailsCleanly) {
  std::string name = lab.Name("g");
  // Many rounds let Close meet GetIPC at different points. They reuse one name, so each round also
  // depends on the previous Close having removed the link.
  for (int round = 0; round < 25; ++round) {
    auto iface = make(name, {prefix("198.18.0.5/32")});
    ASSERT_TRUE(iface);
    in([&] { ASSERT_TRUE(iface->ConfigureIPC("private_key=" + HexEncode(wg::GenerateKeyPair()->Private) + "\n")); });
    std::atomic<bool> started{false};
    // Only the reader writes this while it runs, and the test looks at it after the join, so it
    // needs no lock.
    Result<std::string> last = std::string();
    std::thread reader([&] {
      started = true;
      // Ends at the first failure and has no other way out: if GetIPC kept succeeding after Close,
      // the join below would never return.
      while ((last = iface->GetIPC())) {
      }
    });
    while (!started) std::this_thread::yield();
    // The reader is known to be running by now. It is joined before `iface` goes out of scope, so
    // the race is with Close and not with the destructor.
    closeIn(*iface);
    reader.join();
    ASSERT_FALSE(last);
    EXPECT_TRUE(last.error().Is(wireguard::kErrDeviceClosed)) << last.error().Text();
  }
}

}  // namespace
}  // namespace holvane::tun
