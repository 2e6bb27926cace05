/*
 * Pins what the parameter readers give for right, wrong and missing JSON types, and what a new
 * bridge takes from the environment. The reader tests share one constant object with a member of
 * each kind, so a case is just a key and the value expected for it.
 */
#include "holvane-desktop-bridge/params.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/build_settings.h"
#include "holvane-desktop-bridge/bridge.h"
#include "ipc/paths.h"
#include "wg/keypair.h"

namespace holvane::bridge {
namespace {

const Params kParams = Params::parse(R"({
  "text": " \u00a0padded\u3000 ", "number": 5, "float": -2.5, "yes": true, "quoted": "true", "null": null,
  "list": [" x ", "", 5, "y", null, "\u00a0", ["z"]], "object": {"a": 1}
})");

TEST(Params, StringParamTakesOnlyStrings) {
  const std::pair<const char*, std::string> cases[] = {
      {"text", "padded"}, {"number", ""}, {"yes", ""}, {"null", ""}, {"missing", ""}, {"list", ""}, {"object", ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(stringParam(kParams, key), want) << key;
}

TEST(Params, NumberParamTakesOnlyNumbers) {
  // The fallback passed below is 7, which no member holds, so a 7 can come only from the fallback.
  const std::pair<const char*, double> cases[] = {
      {"number", 5}, {"float", -2.5}, {"quoted", 7}, {"null", 7}, {"missing", 7}, {"yes", 7},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(numberParam(kParams, key, 7), want) << key;
  // Far beyond any 64-bit integer: the value must come through as a double, not clamped or cut.
  EXPECT_EQ(numberParam(Params::parse(R"({"big": 1e300})"), "big", 0), 1e300);
}

TEST(Params, BoolParamIsTrueOnlyForTrue) {
  const std::pair<const char*, bool> cases[] = {
      {"yes", true}, {"quoted", false}, {"number", false}, {"null", false}, {"missing", false},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(boolParam(kParams, key), want) << key;
}

TEST(Params, StringSliceParamKeepsTrimmedNonEmptyStrings) {
  // The "" and the lone U+00A0 are empty after trimming; 5, null and the nested list are no
  // strings, and the "z" inside is not pulled out.
  EXPECT_EQ(stringSliceParam(kParams, "list"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(stringSliceParam(kParams, "text").empty());
  EXPECT_TRUE(stringSliceParam(kParams, "missing").empty());
  EXPECT_TRUE(stringSliceParam(kParams, "object").empty());
}

TEST(Params, PathSegmentDeletesPathCharacters) {
  // Characters are deleted, not decoded or escaped: "%2F" stays as it is, and the UTF-8 bytes
  // before a slash stay whole.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b\\c?d#e", "abcde"}, {"room 1%2F", "room 1%2F"}, {"//", ""}, {"", ""}, {"\xe4\xb8\xad/", "\xe4\xb8\xad"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pathSegment(in), want) << in;
}

// Each test case runs in a process of its own, so the environment is ours.
TEST(NewBridge, ReadsTheEnvironmentTrimmed) {
  ::setenv("HOLVANE_CONTROL_URL", " \t https://control.test \u00a0", 1);
  ::setenv("HOLVANE_SERVICE_URL", " \t \u3000", 1);
  ::unsetenv("HOLVANE_DAEMON_SOCKET");
  auto b = NewBridge();
  // A value of blanks alone counts as unset, so the service URL falls back to its default.
  EXPECT_EQ(b->controlURL, "https://control.test");
  EXPECT_EQ(b->serviceURL, kDefaultServiceURL);
  EXPECT_EQ(b->socketPath, ipc::DefaultSocketPath());
  EXPECT_EQ(b->stateDir, wg::DefaultStateDir());
  EXPECT_EQ(clientStateDir(*b), b->stateDir);
  EXPECT_EQ(b->http.Options().timeout, kHTTPTimeout);
  EXPECT_EQ(b->fileHTTP.Options().timeout, Duration(0));

  ::setenv("HOLVANE_DAEMON_SOCKET", "/run/x.sock", 1);
  ::setenv("HOLVANE_CONTROL_URL", "", 1);
  // The environment is read anew on each call, and an empty variable gives the default just as an
  // unset one does.
  b = NewBridge();
  EXPECT_EQ(b->controlURL, kDefaultControlURL);
  EXPECT_EQ(b->socketPath, "/run/x.sock");
}

}  // namespace
}  // namespace holvane::bridge
