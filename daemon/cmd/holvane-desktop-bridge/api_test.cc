// The calls for the account through the real program, against the
// stand-ins: the texts of every kind of failure, the trade of the device
// token and the one repeat after a 401, trades one at a time, and answers
// in order of completion.
#include "holvane-desktop-bridge/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "holvane-desktop-bridge/testing.h"
#include "holvane-desktop-bridge/tokens.h"
#include "testsupport/control_plane.h"
#include "testsupport/http_server.h"
#include "testsupport/refused_port.h"
#include "testsupport/service_api.h"

namespace holvane::bridge {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ControlPlane;
using testsupport::HttpServer;
using testsupport::RefusedPort;
using testsupport::Reply;
using testsupport::ServiceAPI;

// The control plane and the service API, with one lobby of the default
// user and one device of it.
struct Servers {
  static constexpr const char* kDeviceToken = "hv_known-device";

  // Members are built in the order declared, and the later ones take references to the earlier
  // ones, so the two HTTP servers must stay first and `control` before `service`.
  HttpServer controlServer, serviceServer;
  ControlPlane control{controlServer};
  ServiceAPI service{serviceServer, control};

  Servers() {
    control.AddDevice(ControlPlane::kUserID, "", "pc", kDeviceToken);
    service.AddLobby(ControlPlane::kUserID, "Crew");
  }

  std::vector<testsupport::Request> lobbyCalls() const { return serviceServer.RequestsTo("GET", "/api/lobbies"); }
  std::vector<testsupport::Request> trades() const { return controlServer.RequestsTo("POST", "/api/auth/device"); }
  // The access tokens the trades issued, in order.
  std::vector<std::string> issued() const {
    std::vector<std::string> out;
    for (const auto& t : control.AccessTokens()) out.push_back(t.token);
    return out;
  }
};

// A line that does not parse or has no "result" gives "", so a comparison with "Crew" fails and
// can print the line. A result of another shape, such as an empty list of lobbies, makes `at`
// throw instead.
std::string lobbyName(const std::string& line) {
  auto v = ParseJson(line);
  if (!v || !v->contains("result")) return "";
  return v->at("result").at("lobbies").at(0).at("lobby").value("name", "");
}

// The line's "error", "" when it has none.
std::string errorOf(const std::string& line) {
  auto v = ParseJson(line);
  return v && v->is_object() ? v->value("error", "") : "";
}

class API : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::PrepareProcess(); }
};

// One bridge gets all the requests together, so the case that waits out the time limit sets the
// length of the whole test rather than adding to it.
TEST_F(API, FailuresReadAsTheirCauseSays) {
  HttpServer service;
  RefusedPort closed;
  std::string closedURL = closed.URL();
  // Exactly at the bound as a reply. In the answer line it sits inside one more object, which
  // takes that line past the bound, so its check compares text.
  std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  // The loop adds elements of 1003 bytes until there are at least 3 * 2^19 = 1572864 bytes, half
  // as much again as kMaxReplyBytes. The whole array is valid JSON, so an error can come only from
  // the cut. Byte 1048576 falls inside a string, and the reader reports the column after it.
  std::string large = "[";
  while (large.size() < (3u << 19)) large += "\"" + std::string(1000, 'x') + "\",";
  large += "0]";
  // The header arrives and the 5002-byte body breaks off after 100 bytes. That tests a failure
  // during the read, which keeps its own text, as opposed to getting no reply at all.
  Reply cut = Reply::Json(200, std::string(5000, ' ') + "{}");
  cut.cutBodyAt = 100;
  Reply stall = Reply::Json(200, "{}");
  stall.delay = 16s;  // past the 15 s of every call

  struct Case {
    std::string lobby;  // each case its own path: all of them run at once
    Reply reply;
    std::function<void(const std::string&)> check;
  };
  // `is` compares the whole line, `error` just its error text. The returned checks hold their own
  // copy of `want`, because they run long after these helpers have returned.
  auto is = [](std::string want) { return [want](const std::string& got) { EXPECT_EQ(got, want); }; };
  auto error = [&](std::string want) {
    return [want](const std::string& got) { EXPECT_EQ(errorOf(got), want) << got; };
  };
  // The first five cases walk down the choice of message: "error" text, then reason phrase, then
  // the status number, with an empty "error" counting as none. "r401" keeps its 401 because no
  // device token is stored to trade. "redirect" shows that a 302 is reported, not followed. An
  // empty body leaves "result" out of the line. "brackets" is exactly 2^20 bytes, so it is read
  // whole and fails on depth, not on a cut.
  const Case cases[] = {
      {"e404", Reply::Json(404, R"({"error":"no such lobby","code":7})"), error("no such lobby")},
      {"empty404", Reply::Json(404, ""), error("Not Found")},
      {"html500", Reply::Html(500, "<html><body>oops</body></html>"), error("Internal Server Error")},
      {"r401", Reply::Json(401, R"({"error":""})"), error("Unauthorized")},
      {"s599", Reply::Json(599, ""), error("request failed (599)")},
      {"redirect", Reply::Redirect(302, service.URL() + "/api/lobbies"), error("Found")},
      {"n204", Reply::Json(204, ""), is(R"({"id":"n204"})")},
      {"empty200", Reply::Json(200, ""), is(R"({"id":"empty200"})")},
      {"text", Reply::Json(200, R"("ok")"), is(R"({"id":"text","result":"ok"})")},
      {"deep", Reply::Json(200, deep),
       [&](const std::string& got) {
         // Nested to the reader's bound, passed on whole.
         EXPECT_TRUE(got == R"({"id":"deep","result":)" + deep + "}") << got.substr(0, 100);
       }},
      {"large", Reply::Json(200, large),
       [](const std::string& got) {
         // Cut at 1 MiB, it no longer decodes.
         EXPECT_THAT(errorOf(got), StartsWith("parse error at line 1, column 1048577")) << got;
       }},
      {"brackets", Reply::Json(200, std::string(1 << 20, '[')), error("exceeded max depth")},
      {"notjson", Reply::Json(200, "<html>"),
       error("parse error at line 1, column 1: syntax error while parsing value "
             "- invalid literal")},
      {"cut", cut,
       [&](const std::string& got) {
         // The text after the URL is the cause of the failed read, which is left open here.
         EXPECT_THAT(errorOf(got), StartsWith("Get \"" + service.URL() + "/api/lobbies/cut/members\": ")) << got;
       }},
      {"stall", stall, error("service unavailable")},
  };

  testing::BridgeRun run(closedURL, service.URL());
  // With an access token stored, the calls go straight out. Without one they would need a trade
  // first and end as "not authenticated" before reaching the service.
  run.Put(kAccessTokenAccount, "token");
  // The replies are tied to paths, not to arrival order, so requests running at once cannot take
  // each other's reply.
  for (const auto& c : cases) service.ScriptOnce("GET", "/api/lobbies/" + c.lobby + "/members", c.reply);
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    lines.push_back(R"({"id":")" + c.lobby + R"(","method":"lobbies.members","params":{"lobby_id":")" + c.lobby +
                    "\"}}");
  }
  // The control plane's port is closed: no reply at all.
  lines.push_back(R"({"id":"closed","method":"devices.list"})");
  // Answers come back in no fixed order, so they are matched to their cases by id, which is the
  // lobby's name.
  std::map<std::string, std::string> answers;
  for (const auto& line : testing::ServeAll(run, lines)) {
    // By the id at the start: a line nested deeper than a reader's bound
    // does not parse.
    size_t start = std::string_view(R"({"id":")").size();
    // For {"id":"e404",... `start` is 7 and the next quote is at 11, so the key is the 4
    // characters "e404".
    answers[line.substr(start, line.find('"', start) - start)] = line;
  }
  // The one extra answer is "closed". This stops the test on a lost answer or a repeated id,
  // before `answers[...]` below would quietly add an empty line.
  ASSERT_EQ(answers.size(), std::size(cases) + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lobby);
    c.check(answers[c.lobby]);
  }
  EXPECT_EQ(answers["closed"], R"({"id":"closed","error":"service unavailable"})");
}

// What is stored before a call, and what the servers are told to answer.
struct RetryCase {
  std::string name;
  // Without a value nothing is put in the store. "<expired>" is not stored as such: the test swaps
  // it for a real token that has run out.
  std::optional<std::string> access;      // "account-jwt" in the store
  std::optional<std::string> device;      // "device-token" in the store
  std::optional<std::string> deviceFile;  // device.token in the state directory
  // When empty, the servers answer by their own rules, which refuse the token "stale" with a 401.
  std::function<void(Servers&)> script;
  std::string error;  // "": the call succeeds
  // The bearers of the calls of GET /api/lobbies, in order: kIssued[i] is
  // the access token of the i-th trade.
  std::vector<std::string> bearers;
  std::vector<std::string> tradedTokens;                   // the device tokens traded, in order
  std::optional<std::string> storedDevice = std::nullopt;  // "device-token" afterwards, when checked
};

// The real tokens are known only once a case has run, so the test rewrites the bearers it saw to
// these labels before comparing.
const std::string kIssued[] = {"<issued 0>", "<issued 1>"};

TEST_F(API, TheAccountCallTradesTheDeviceTokenAndRepeatsOnce) {
  const std::string known = Servers::kDeviceToken;
  // Queues one 401 for each text given, used up in order. With `second` left empty, the repeated
  // call gets the server's ordinary answer.
  auto refuse = [](std::string first, std::string second = "") {
    return [first, second](Servers& s) {
      s.serviceServer.ScriptOnce("GET", "/api/lobbies", Reply::Json(401, R"({"error":")" + first + "\"}"));
      if (!second.empty()) {
        s.serviceServer.ScriptOnce("GET", "/api/lobbies", Reply::Json(401, R"({"error":")" + second + "\"}"));
      }
    };
  };
  const RetryCase cases[] = {
      {"a stored token answered 401 is traded once and the call repeated",
       "stale",
       known,
       {},
       {},
       "",
       {"stale", kIssued[0]},
       {known},
       known},
      {"a second 401 is the answer; no third call",
       "stale",
       known,
       {},
       refuse("first refusal", "second refusal"),
       "second refusal",
       {"stale", kIssued[0]},
       {known}},
      {"no tokens at all: nothing is sent", {}, {}, {}, {}, "not authenticated", {}, {}},
      {"a 401 with nothing to trade gives that 401",
       "stale",
       {},
       {},
       refuse("session expired"),
       "session expired",
       {"stale"},
       {}},
      {"only the file: its token is traded and copied into the store",
       {},
       {},
       " " + known + "\n",
       {},
       "",
       {kIssued[0]},
       {known},
       known},
      {"the stored device token comes before the file", {}, known, "hv_other", {}, "", {kIssued[0]}, {known}},
      {"a stored value without the prefix is no device token, file or not",
       {},
       "xv_" + known,
       known,
       {},
       "not authenticated",
       {},
       {}},
      {"a file without the prefix is never sent", {}, {}, "hv", {}, "not authenticated", {}, {}},
      {"a device token the control plane refuses", {}, "hv_unknown", {}, {}, "not authenticated", {}, {"hv_unknown"}},
      {"after a 401, a refused trade gives the first 401",
       "stale",
       "hv_unknown",
       {},
       refuse("first refusal"),
       "first refusal",
       {"stale"},
       {"hv_unknown"}},
      {"another failure of the trade is the answer",
       {},
       known,
       {},
       [](Servers& s) {
         // A 500 is not a refusal of the device token, so it must show its own text and not "not
         // authenticated".
         s.controlServer.ScriptOnce("POST", "/api/auth/device", Reply::Json(500, R"({"error":"control down"})"));
       },
       "control down",
       {},
       {known}},
      {"a trade without a token",
       {},
       known,
       {},
       [](Servers& s) {
         s.controlServer.ScriptOnce("POST", "/api/auth/device", Reply::Json(200, R"({"token":"","user_id":"u"})"));
       },
       "invalid device login response",
       {},
       {known}},
      {"an expired access token", "<expired>", known, {}, {}, "", {"<expired>", kIssued[1]}, {known}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Servers s;
    testing::BridgeRun run(s.control.URL(), s.service.URL());
    std::string expired;
    // The setup trades the token of a second device, so that trade cannot be mistaken for the one
    // under test, which uses `known`. It also takes index 0 of the issued tokens, which is why
    // this case expects kIssued[1].
    if (c.access == "<expired>") {
      // A token the control plane issued, since expired.
      auto dev = s.control.AddDevice(ControlPlane::kUserID, "k2", "other", "");
      run.Put(kDeviceTokenAccount, dev.deviceToken);
      ASSERT_EQ(lobbyName(run.Once(R"({"id":"0","method":"lobbies.list"})")), "Crew");
      expired = s.issued().at(0);
      // Must come before the call under test: tokens issued so far run out, while the one its
      // trade brings is still good.
      s.control.ExpireAccessTokens();
    }
    if (c.access) run.Put(kAccessTokenAccount, c.access == "<expired>" ? expired : *c.access);
    // In the expired case this replaces the second device's token, so that `known` is what gets
    // traded after the 401.
    if (c.device) run.Put(kDeviceTokenAccount, *c.device);
    if (c.deviceFile) run.WriteDeviceTokenFile(*c.deviceFile);
    if (c.script) c.script(s);
    // Taken after the setup and just before the call, so that requests made by the setup are left
    // out of the comparisons below.
    size_t callsBefore = s.lobbyCalls().size(), tradesBefore = s.trades().size();

    std::string line = run.Once(R"({"id":"1","method":"lobbies.list"})");
    if (c.error.empty()) {
      EXPECT_EQ(lobbyName(line), "Crew") << line;
    } else {
      EXPECT_EQ(line, R"({"id":"1","error":")" + c.error + "\"}");
    }

    auto issued = s.issued();
    auto calls = s.lobbyCalls();
    auto trades = s.trades();
    std::vector<std::string> bearers;
    for (size_t i = callsBefore; i < calls.size(); i++) {
      std::string bearer = calls[i].Header("Authorization").substr(std::string("Bearer ").size());
      // Checked first because the expired token is also issued[0] and would otherwise be labelled
      // kIssued[0].
      if (!expired.empty() && bearer == expired) {
        bearer = "<expired>";
      } else {
        for (size_t k = 0; k < issued.size(); k++) {
          if (bearer == issued[k]) bearer = kIssued[k];
        }
      }
      bearers.push_back(bearer);
    }
    EXPECT_EQ(bearers, c.bearers);
    std::vector<std::string> traded;
    for (size_t i = tradesBefore; i < trades.size(); i++) {
      const auto& t = trades[i];
      // A trade proves itself by the device token in its body, so it must carry no bearer, not
      // even the stale one.
      EXPECT_FALSE(t.HasHeader("Authorization"));
      EXPECT_EQ(t.Header("Content-Type"), "application/json");
      traded.push_back(ParseJson(t.body).value().value("device_token", ""));
      // Encoding the expected object again and comparing text shows that the body has no other
      // member and is in the bridge's own JSON form.
      EXPECT_EQ(t.body, EncodeJson(nlohmann::json{{"device_token", traded.back()}}).value());
    }
    EXPECT_EQ(traded, c.tradedTokens);
    // A successful trade leaves its token in the store.
    if (c.error.empty() && !c.tradedTokens.empty()) {
      EXPECT_EQ(run.Stored(kAccessTokenAccount), issued.back());
    }
    if (c.storedDevice) {
      EXPECT_EQ(run.Stored(kDeviceTokenAccount), c.storedDevice);
    }
  }
}

TEST_F(API, RequestsThatMeetA401TogetherTradeOneAfterTheOther) {
  Servers s;
  testing::BridgeRun run(s.control.URL(), s.service.URL());
  run.Put(kAccessTokenAccount, "stale");
  run.Put(kDeviceTokenAccount, Servers::kDeviceToken);
  // A slow trade makes an overlap visible: both 401s arrive while the first trade is still open,
  // so an unguarded second trade would be received before the first is answered.
  s.controlServer.Delay("POST", "/api/auth/device", 300ms);
  // Neither request calls again before both have met their 401.
  s.serviceServer.Delay("GET", "/api/lobbies", 200ms);

  auto lines =
      testing::ServeAll(run, {R"({"id":"a","method":"lobbies.list"})", R"({"id":"b","method":"lobbies.list"})"});
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(lobbyName(line), "Crew") << line;

  auto trades = s.trades();
  // The request that waited does not reuse the first one's new token; it makes its own trade.
  ASSERT_EQ(trades.size(), 2u);
  ASSERT_TRUE(trades[0].answered);
  EXPECT_GE(trades[1].received, *trades[0].answered);
  // Each repeat carried the token of a trade, and the store holds the newer.
  auto issued = s.issued();
  ASSERT_EQ(issued.size(), 2u);
  // A multiset, since the order in which the two requests call is not fixed but the number of
  // times each bearer appears is.
  std::multiset<std::string> bearers;
  for (const auto& r : s.lobbyCalls()) bearers.insert(r.Header("Authorization"));
  EXPECT_EQ(bearers,
            (std::multiset<std::string>{"Bearer stale", "Bearer stale", "Bearer " + issued[0], "Bearer " + issued[1]}));
  EXPECT_EQ(run.Stored(kAccessTokenAccount), issued[1]);
}

TEST_F(API, AnswersComeAsCallsEndAndTheEndOfInputWaitsForThem) {
  Servers s;
  testing::BridgeRun run(s.control.URL(), s.service.URL());
  run.Put(kAccessTokenAccount, ControlPlane::kUserToken);
  // The request sent first is held back well beyond the other, so order of sending and order of
  // completion differ.
  s.serviceServer.Delay("GET", "/api/lobbies", 2s);

  auto lines =
      testing::ServeAll(run, {R"({"id":"slow","method":"lobbies.list"})", R"({"id":"quick","method":"devices.list"})"});
  // Two lines mean that the slow answer was still written although the input had long ended.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith(R"({"id":"quick","result":{"devices":[{)"));
  EXPECT_EQ(lobbyName(lines[1]), "Crew");
  EXPECT_THAT(lines[1], StartsWith(R"({"id":"slow",)"));
}

}  // namespace
}  // namespace holvane::bridge
