// The daemon's credentials: where tokens come from, which one a connection
// signs in with, the renewal loop on a fake clock and the session refresh,
// against the stand-in control plane.
#include "holvaned/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/text_forms.h"
#include "control/client.h"
#include "holvaned/testing.h"

namespace holvane::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ControlPlane;
using testsupport::Reply;

class Credentials : public testing::DaemonTest {
 protected:
  // Sets or removes the variable and the file for one case.
  void arrange(const char* var, const std::optional<std::string>& env, const std::string& file,
               const std::optional<std::string>& content) {
    // A null value removes the variable, which the cases keep apart from one that is set but
    // empty.
    env_.Set(var, env ? env->c_str() : nullptr);
    // Removed even when new content follows, so that a case without a file does not read the one
    // left by the case before.
    std::filesystem::remove(state_ / file);
    if (content) writeState(file, *content);
  }

  // The access token the client sends with its requests.
  std::string bearerOf(control::ControlClient& client) {
    // The count taken before the call tells a new request from an old one; without it, a fetch
    // that never reached the server would return an earlier request's header.
    size_t before = server_.Requests().size();
    (void)client.FetchConfig(Context::Background(), "");
    auto all = server_.Requests();
    if (all.size() <= before) return "<no request>";
    return all.back().Header("Authorization");
  }

  // Whole seconds, as the code under test counts them, so expiries built from this value give
  // exact waits.
  int64_t fakeNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  }
};

TEST_F(Credentials, DeviceTokenSources) {
  // An absent variable and an empty one are separate inputs here, as are a missing file and a
  // blank one, although several of them give the same result.
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::string want;
  } cases[] = {
      {"the file, trimmed", std::nullopt, " \thv_abc \r\n", "hv_abc"},
      {"the environment first, trimmed", " hv_env\n", "hv_file\n", "hv_env"},
      {"a blank environment means none", "  \t", "hv_file\n", ""},
      {"an empty environment reads the file", "", "hv_file\n", "hv_file"},
      {"no file", std::nullopt, std::nullopt, ""},
      {"a blank file", std::nullopt, " \n\n", ""},
  };
  for (const auto& c : cases) {
    arrange("HOLVANE_DEVICE_TOKEN", c.env, "device.token", c.file);
    EXPECT_EQ(loadDeviceToken(d_.stateDir), c.want) << c.name;
  }
}

TEST_F(Credentials, AccessTokenSources) {
  // The error texts quote the full path, so the expected strings are built from it.
  std::string file = path("token");
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::string want;  // the token, or the error's text
  } cases[] = {
      {"the environment byte for byte", " jwt.a.b \n", "file\n", " jwt.a.b \n"},
      {"an empty environment reads the file", "", "tok\n", "tok"},
      {"trailing line feeds, returns and spaces go", std::nullopt, "tok \r\n\n", "tok"},
      {"a leading space stays", std::nullopt, " tok\n", " tok"},
      {"a tab stays", std::nullopt, "tok\t\n", "tok\t"},
      {"line feeds and spaces alone", std::nullopt, "\n \n ", file + " is empty"},
      {"no file", std::nullopt, std::nullopt,
       "read " + file + ": open " + file +
           ": no such file or directory (run `holvane-cli login` first or set HOLVANE_DAEMON_JWT)"},
  };
  for (const auto& c : cases) {
    arrange("HOLVANE_DAEMON_JWT", c.env, "token", c.file);
    auto got = loadAuthToken(d_.stateDir);
    // Token and error text share one column: a success compares the token, a failure compares the
    // message in full.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.name;
  }
}

TEST_F(Credentials, RenewalDelay) {
  const int64_t now = 1'800'000'000;
  // Each wait is the distance to the expiry less 600 s, with a floor of 30 s. So 300 s ahead gives
  // -300 and becomes 30, 7200 gives 6600 s or 110 minutes, 630 lands exactly on the floor, and 631
  // is the first to exceed it.
  const std::pair<int64_t, Duration> cases[] = {
      {now + 300, 30s},                           // 5 minutes ahead
      {now + 7200, 110min},                       // 2 hours ahead
      {0, 30s},                                   // no expiry
      {now - 5, 30s},                             // past
      {now + 630, 30s},                           // exactly the margin and the retry
      {now + 631, 31s},                           //
      {INT64_MAX, std::chrono::hours(24 * 365)},  // beyond any clock
  };
  for (const auto& [expiry, want] : cases) EXPECT_EQ(tokenRefreshDelay(expiry, now), want) << expiry;
  // Both differences here overflow 64 bits, one in each direction; a wrapped result would swap the
  // shortest wait and the longest.
  EXPECT_EQ(tokenRefreshDelay(INT64_MIN, INT64_MAX), 30s);
  EXPECT_EQ(tokenRefreshDelay(INT64_MAX, INT64_MIN), std::chrono::hours(24 * 365));
}

TEST_F(Credentials, ConnectTradesTheDeviceToken) {
  auto dev = enrolAtStandIn();
  auto s = d_.openControlSession(Context::Background());
  ASSERT_TRUE(s) << s.error().Text();
  auto issued = control_.AccessTokens();
  // One token issued means connecting made a single exchange.
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(s->deviceToken, dev.deviceToken);
  EXPECT_EQ(s->expiresAt, issued[0].expiresAt);
  // The session's client must already carry the traded token, as nothing else sets it before the
  // connection uses it.
  EXPECT_EQ(bearerOf(*s->client), "Bearer " + issued[0].token);
  EXPECT_EQ(
      log_.WaitFor("device credential exchanged"),
      "device credential exchanged for user JWT (user=user-1, expires=" + FormatLocalTime(issued[0].expiresAt) + ")");
}

// Blanks in the environment hide a valid device.token: the connection
// signs in with the stored access token and never trades.
TEST_F(Credentials, ConnectFallsBackToTheAccessToken) {
  enrolAtStandIn();
  // Three spaces pass the not-empty check and are then trimmed to nothing, so the enrolled device
  // token is not seen.
  env_.Set("HOLVANE_DEVICE_TOKEN", "   ");
  writeState("token", std::string(ControlPlane::kUserToken) + "\n");
  auto s = d_.openControlSession(Context::Background());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->deviceToken, "");
  // Expiry 0 and an empty device token mark a session that cannot be renewed.
  EXPECT_EQ(s->expiresAt, 0);
  EXPECT_EQ(bearerOf(*s->client), std::string("Bearer ") + ControlPlane::kUserToken);
  EXPECT_TRUE(server_.RequestsTo("POST", "/api/auth/device").empty());
}

TEST_F(Credentials, ConnectFailures) {
  // A device token that the control plane refuses ends the attempt: the error comes from the
  // exchange, not from a look at the stored access token.
  writeState("device.token", "hv_unknown\n");
  auto refused = d_.openControlSession(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("exchange device token: control device-token exchange: HTTP 401: "));

  // With no device token left, the same call takes the other branch and fails on the absent token
  // file.
  std::filesystem::remove(state_ / "device.token");
  auto none = d_.openControlSession(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), StartsWith("load auth token: read " + path("token") + ": open "));
}

// A failed renewal is retried after 30 s; a successful one gives the
// client the new token and waits for the new expiry.
TEST_F(Credentials, RenewalLoopOnTheFakeClock) {
  auto dev = enrolAtStandIn();
  // Made with no access token, so the header checked at the end can only come from the renewal.
  auto client = std::make_shared<control::Client>(control_.URL(), "", d_.peerKey());
  // Tokens issued from now on expire two hours after the fake clock's now
  // (the stand-in counts from the real time; at least three hours).
  int64_t realNow =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The lower bound of three hours keeps the lifetime positive when the real clock is ahead of the
  // fake one.
  control_.SetAccessTokenTTL(std::chrono::seconds(std::max<int64_t>(fakeNow() + 7200 - realNow, 3 * 3600)));
  server_.ScriptOnce("POST", "/api/auth/device", Reply::Json(500, R"({"error":"down"})"));

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The expiry is 300 s away, inside the 600 s margin, so the first wait is the 30 s minimum.
  std::thread loop([&, ctx = ctx] { d_.tokenRefreshLoop(ctx, client, dev.deviceToken, fakeNow() + 300); });
  auto waitsExactly = [&](Duration d) {
    // Brackets the wait: a wakeup is due within d, but none within d less one second. The second
    // check is expected to find nothing, so it gets only 50 ms.
    return clock_.WaitForWakeupWithin(d) && !clock_.WaitForWakeupWithin(d - 1s, 50ms);
  };

  EXPECT_TRUE(waitsExactly(30s));
  clock_.Advance(30s);
  // Waiting for the line makes sure that the failed exchange is over before the next wait is
  // measured.
  EXPECT_THAT(log_.WaitFor("device token refresh failed"),
              StartsWith("device token refresh failed (retrying in 30s): control device-token exchange: HTTP 500"));
  EXPECT_TRUE(waitsExactly(30s));

  clock_.Advance(30s);
  std::string refreshed = log_.WaitFor("device token refreshed");
  auto issued = control_.AccessTokens();
  // The scripted 500 issued nothing, so the one token on record belongs to the retry.
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(refreshed, "device token refreshed; JWT valid until " + FormatLocalTime(issued[0].expiresAt));
  // Worked out from the token's real expiry and the fake time now, 60 s after the start, less the
  // 600 s margin.
  EXPECT_TRUE(waitsExactly(std::chrono::seconds(issued[0].expiresAt - fakeNow()) - 600s));
  EXPECT_EQ(bearerOf(*client), "Bearer " + issued[0].token);

  // The loop has no other end, so the join would hang without this.
  cancel();
  loop.join();
}

TEST_F(Credentials, RenewalLoopEndsWithItsContext) {
  auto client = std::make_shared<control::Client>(control_.URL(), "", d_.peerKey());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { d_.tokenRefreshLoop(ctx, client, "hv_x", fakeNow() + 7200); });
  // 7200 s less the margin is 110 minutes; seeing that wait proves the loop is asleep before it is
  // cancelled.
  ASSERT_TRUE(clock_.WaitForWakeupWithin(110min));
  cancel();
  loop.join();
  // Ending during the first wait must not trigger a last exchange.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Credentials, SessionRefresh) {
  std::vector<std::string> made;
  // The factory records its arguments, which shows both how many clients were made and with which
  // token.
  d_.newClient = [&](const std::string& url, const std::string& token, const std::string& pk) {
    made.push_back(url + " [" + token + "] " + pk);
    return std::make_shared<control::Client>(url, token, pk);
  };

  auto notEnrolled = d_.refreshLocalSession(Context::Background());
  ASSERT_FALSE(notEnrolled);
  EXPECT_EQ(notEnrolled.error().Text(), "device is not enrolled");
  // The missing device token is noticed before a client is made.
  EXPECT_TRUE(made.empty());

  enrolAtStandIn();
  auto session = d_.refreshLocalSession(Context::Background());
  ASSERT_TRUE(session) << session.error().Text();
  auto issued = control_.AccessTokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(session->Token, issued[0].token);
  EXPECT_EQ(session->UserID, "user-1");
  EXPECT_EQ(session->ExpiresAt, issued[0].expiresAt);
  // The empty brackets show that the client was made without an access token, and the single entry
  // that the refused call added none.
  EXPECT_EQ(made, std::vector<std::string>{control_.URL() + " [] " + d_.peerKey()});

  // A 200 whose user id is empty: the token alone does not make the answer valid.
  server_.ScriptOnce("POST", "/api/auth/device", Reply::Json(200, R"({"token":"t","user_id":"","expires_at":1})"));
  auto noUser = d_.refreshLocalSession(Context::Background());
  ASSERT_FALSE(noUser);
  EXPECT_EQ(noUser.error().Text(), "refresh device session: invalid response");

  server_.ScriptOnce("POST", "/api/auth/device", Reply::Json(401, R"({"error":"invalid device token"})"));
  auto refused = d_.refreshLocalSession(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("refresh device session: control device-token exchange: HTTP 401"));
}

}  // namespace
}  // namespace holvane::daemon
