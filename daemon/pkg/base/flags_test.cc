/*
 * Pins down which spellings the command-line parser accepts, its error texts, the help outcome and
 * the usage text. The tests bind a FlagSet to the fields of a fresh Options through makeFlags,
 * then parse an argument list and check the fields, the leftover arguments or the message. Parse
 * writes through the bound pointers, so the Options object has to stay alive as long as the set is
 * used.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace holvane {
namespace {

// `uid` starts at 0 here but is registered with default -1, so a case that expects -1 without
// passing -ipc-uid proves that the default reached the field.
struct Options {
  std::string url;
  std::string level;
  int64_t uid = 0;
  int64_t port = 0;
  bool disable = false;
};

FlagSet makeFlags(Options& o) {
  FlagSet f("holvaned");
  f.String("control-url", &o.url, "https://control.example", "Control plane URL");
  f.String("log-level", &o.level, "info", "Log level");
  f.Int("ipc-uid", &o.uid, -1, "Only accept IPC from this UID");
  // The trailing 0 and 65535 bound the value: the tests below see 65536 and -1 refused as out of
  // range.
  f.Int("wg-listen-port", &o.port, 0, "Pin port", 0, 65535);
  f.Bool("disable-ice", &o.disable, false, "Disable ICE");
  return f;
}

TEST(FlagSet, AcceptsEveryCustomaryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string url;
    int64_t uid;
    int64_t port;
    bool disable;
    std::vector<std::string> rest;
  };
  // Options end at the first plain argument: "run" and all after it land in the rest, and so does
  // a lone "-". The "--" marker itself is dropped, leaving "-x". An option that needs a value
  // takes the next argument whatever it looks like, so "-ipc-uid" can become the URL. Integers
  // accept a hex prefix (0x10 is 16), and the last of two repeated options wins.
  const Case cases[] = {
      {{}, "https://control.example", -1, 0, false, {}},
      {{"-control-url", "http://a"}, "http://a", -1, 0, false, {}},
      {{"--control-url=http://b"}, "http://b", -1, 0, false, {}},
      {{"-ipc-uid=1000", "--wg-listen-port", "51820"}, "https://control.example", 1000, 51820, false, {}},
      {{"-disable-ice"}, "https://control.example", -1, 0, true, {}},
      {{"-disable-ice=false", "-ipc-uid", "0x10"}, "https://control.example", 16, 0, false, {}},
      {{"-disable-ice", "false"}, "https://control.example", -1, 0, true, {"false"}},  // a bool takes no separate value
      {{"run", "-ipc-uid", "5"}, "https://control.example", -1, 0, false, {"run", "-ipc-uid", "5"}},
      {{"-ipc-uid", "5", "--", "-x"}, "https://control.example", 5, 0, false, {"-x"}},
      {{"-ipc-uid=1", "-ipc-uid=2"}, "https://control.example", 2, 0, false, {}},
      {{"-", "-ipc-uid=2"}, "https://control.example", -1, 0, false, {"-", "-ipc-uid=2"}},
      {{"-control-url", "-ipc-uid"}, "-ipc-uid", -1, 0, false, {}},
  };
  for (const auto& c : cases) {
    Options o;
    FlagSet f = makeFlags(o);
    auto parsed = f.Parse(c.args);
    ASSERT_EQ(parsed.outcome, FlagSet::Outcome::kOk) << parsed.error;
    EXPECT_EQ(o.url, c.url);
    EXPECT_EQ(o.uid, c.uid);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.disable, c.disable);
    EXPECT_EQ(f.Rest(), c.rest);
  }
}

TEST(FlagSet, RefusesWithTheCustomaryTexts) {
  // Messages name the option with one dash and without its value, even for "--nope=1". Twenty
  // nines are well-formed digits beyond int64_t, hence a range error and not a parse error.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-ipc-uid"}, "flag needs an argument: -ipc-uid"},
      {{"-ipc-uid", "abc"}, "invalid value \"abc\" for flag -ipc-uid: parse error"},
      {{"-wg-listen-port", "65536"}, "invalid value \"65536\" for flag -wg-listen-port: value out of range"},
      {{"-wg-listen-port=-1"}, "invalid value \"-1\" for flag -wg-listen-port: value out of range"},
      {{"-ipc-uid", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -ipc-uid: value out of range"},
      {{"-disable-ice=maybe"}, "invalid boolean value \"maybe\" for -disable-ice: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : cases) {
    Options o;
    FlagSet f = makeFlags(o);
    auto parsed = f.Parse(args);
    EXPECT_EQ(parsed.outcome, FlagSet::Outcome::kError) << want;
    EXPECT_EQ(parsed.error, want);
  }
}

TEST(FlagSet, HelpIsNotAnError) {
  // makeFlags registers none of these names, so the parser itself has to recognise them.
  for (std::string arg : {"-h", "-help", "--help"}) {
    Options o;
    FlagSet f = makeFlags(o);
    EXPECT_EQ(f.Parse({arg}).outcome, FlagSet::Outcome::kHelp);
  }
}

TEST(FlagSet, UsageListsEveryOptionSortedWithDefaults) {
  Options o;
  FlagSet f = makeFlags(o);
  // The order is by name, not by registration. A default of 0 or false is not printed, and string
  // defaults are quoted while integers are not.
  EXPECT_EQ(f.Usage(),
            "Usage of holvaned:\n"
            "  -control-url string\n"
            "    \tControl plane URL (default \"https://control.example\")\n"
            "  -disable-ice\n"
            "    \tDisable ICE\n"
            "  -ipc-uid int\n"
            "    \tOnly accept IPC from this UID (default -1)\n"
            "  -log-level string\n"
            "    \tLog level (default \"info\")\n"
            "  -wg-listen-port int\n"
            "    \tPin port\n");
}

// A hidden option parses like any other and stays out of the list.
TEST(FlagSet, AHiddenOptionIsParsedButNotListed) {
  Options o;
  FlagSet f = makeFlags(o);
  int64_t speed = 1;
  f.Int("lab-speed", &speed, 1, "Lab only", 1, 100);
  f.Hide("lab-speed");
  EXPECT_EQ(f.Usage().find("lab-speed"), std::string::npos);
  ASSERT_EQ(f.Parse({"-lab-speed", "40"}).outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(speed, 40);
  // 0 lies below the lower bound of 1, so hiding an option does not switch off its range check.
  EXPECT_EQ(f.Parse({"-lab-speed=0"}).outcome, FlagSet::Outcome::kError);
}

}  // namespace
}  // namespace holvane
