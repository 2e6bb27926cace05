// The account methods through the real program: for each request line,
// exactly what the servers receive (method, target, body bytes, headers)
// and what the line answers.
#include "holvane-desktop-bridge/account_methods.h"

#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "holvane-desktop-bridge/testing.h"
#include "holvane-desktop-bridge/tokens.h"
#include "testsupport/http_server.h"

namespace holvane::bridge {
namespace {

using testsupport::HttpServer;
using testsupport::Reply;

// The server a case must reach; with kNone neither server may receive a request.
enum class To { kNone, kControl, kService };

// One request line and its expected effects. Each member has a default, so a row can stop after
// the last one that matters to it. The HTTP method, target and body are compared only when a
// server is named.
struct Case {
  std::string method{};
  std::string params{};  // JSON text, "" for none
  To to = To::kNone;
  std::string httpMethod{};
  std::string target{};  // path and query as sent
  std::string body{};    // exact bytes, "" for none
  std::string error{};   // the line's error; "" when it succeeds
};

// Every call is answered with this body: its members out of order, numbers
// of both kinds, HTML characters.
constexpr const char* kReplyBody = R"({"z":[1,2.5,"<&>"],"a":{"y":null,"b":true},"n":-0.5e-7})";
// kReplyBody as the bridge must print it: keys sorted at both levels, "<&>" left unescaped, and
// -0.5e-7 written in its shortest form, -5e-8. The 1 stays "1" although replyValue holds each
// number as a double.
constexpr const char* kResult = R"({"a":{"b":true,"y":null},"n":-5e-8,"z":[1,2.5,"<&>"]})";
constexpr const char* kToken = "stored-access-token";

class AccountMethods : public ::testing::Test {
 protected:
  // Runs once, before the fixture of the suite's first test is built and thus before its servers
  // exist.
  static void SetUpTestSuite() { testing::PrepareProcess(); }

  // Declared ahead of run_ because members are built in order of declaration and run_ needs both
  // servers' URLs.
  HttpServer control_, service_;
  // The bases with trailing slashes, which every call removes.
  testing::BridgeRun run_{control_.URL() + "/", service_.URL() + "//"};
};

// One process answers all the cases in turn, so the servers' request lists keep growing and each
// case compares counts from before and after its own line.
TEST_F(AccountMethods, EachRowSendsItsCallAndPassesTheReplyOn) {
  const Case cases[] = {
      {"profile.update", R"({"display_name":" Ann "})", To::kControl, "PATCH", "/api/me", R"({"display_name":"Ann"})"},
      {"profile.update", "", To::kControl, "PATCH", "/api/me", R"({"display_name":""})"},
      {"profiles.lookup", R"({"user_ids":[" u1 ",5,"",null,"u2"]})", To::kControl, "POST", "/api/profiles/lookup",
       R"({"user_ids":["u1","u2"]})"},
      {"profiles.lookup", R"({"user_ids":[" ",""]})", To::kNone},
      {"profiles.lookup", R"({"user_ids":"u1"})", To::kNone},
      {"lobbies.list", "", To::kService, "GET", "/api/lobbies"},
      {"lobbies.create", R"({"name":"<Crew & co>"})", To::kService, "POST", "/api/lobbies",
       R"({"name":"\u003cCrew \u0026 co\u003e"})"},
      {"lobbies.join", R"({"lobby_id":"L1","code":" abc "})", To::kService, "POST", "/api/lobbies/L1/join",
       R"({"code":"abc"})"},
      {"lobbies.invite", R"({"lobby_id":"L1"})", To::kService, "POST", "/api/lobbies/L1/invites",
       R"({"expires_in_seconds":604800,"max_uses":0})"},
      {"lobbies.members", R"({"lobby_id":"L1"})", To::kService, "GET", "/api/lobbies/L1/members"},
      {"presence.update", R"({"voice_room_id":"R2"})", To::kService, "POST", "/api/presence",
       R"({"voice_room_id":"R2"})"},
      {"presence.update", R"({"voice_room_id":7})", To::kService, "POST", "/api/presence", R"({"voice_room_id":""})"},
      {"presence.leave", "", To::kService, "DELETE", "/api/presence"},
      {"rooms.create", R"({"lobby_id":"L1","name":"Talk"})", To::kService, "POST", "/api/lobbies/L1/rooms",
       R"({"name":"Talk","type":"voice"})"},
      {"rooms.create", R"({"lobby_id":"L1","name":"Talk","type":"  "})", To::kService, "POST", "/api/lobbies/L1/rooms",
       R"({"name":"Talk","type":"voice"})"},
      {"rooms.create", R"({"lobby_id":"L1","name":" general ","type":"text"})", To::kService, "POST",
       "/api/lobbies/L1/rooms", R"({"name":"general","type":"text"})"},
      {"rooms.update", R"({"room_id":"R1","position":2.9})", To::kService, "PATCH", "/api/rooms/R1",
       R"({"position":2})"},
      {"rooms.update", R"({"room_id":"R1","position":null})", To::kService, "PATCH", "/api/rooms/R1",
       R"({"position":0})"},
      {"rooms.update", R"({"room_id":"R1","position":"x"})", To::kService, "PATCH", "/api/rooms/R1",
       R"({"position":0})"},
      {"rooms.update", R"({"room_id":"R1","name":" Lounge ","position":-1.5})", To::kService, "PATCH", "/api/rooms/R1",
       R"({"name":"Lounge","position":-1})"},
      {"rooms.update", R"({"room_id":"R1","name":" "})", To::kService, "PATCH", "/api/rooms/R1", "{}"},
      {"rooms.update", R"({"room_id":"R1"})", To::kService, "PATCH", "/api/rooms/R1", "{}"},
      {"rooms.delete", R"({"room_id":"R1"})", To::kService, "DELETE", "/api/rooms/R1"},
      {"messages.list", R"({"room_id":"R1"})", To::kService, "GET", "/api/rooms/R1/messages?limit=50"},
      {"messages.list", R"({"room_id":"R1","limit":0})", To::kService, "GET", "/api/rooms/R1/messages"},
      {"messages.list", R"({"room_id":"R1","limit":-3})", To::kService, "GET", "/api/rooms/R1/messages"},
      {"messages.list", R"({"room_id":"R1","before":"a b","limit":20.7})", To::kService, "GET",
       "/api/rooms/R1/messages?before=a+b&limit=20"},
      {"messages.list", R"({"room_id":"R1","before":"x&y=z/\u00e9","limit":"5"})", To::kService, "GET",
       "/api/rooms/R1/messages?before=x%26y%3Dz%2F%C3%A9&limit=50"},
      {"messages.list", R"({"room_id":"R1","limit":1e300})", To::kService, "GET",
       "/api/rooms/R1/messages?limit=9223372036854775807"},
      {"messages.send", R"({"room_id":"R1","content":" hi "})", To::kService, "POST", "/api/rooms/R1/messages",
       R"({"content":"hi"})"},
      {"messages.send", R"({"room_id":"R1","content":"hi","attachments":[" ",""]})", To::kService, "POST",
       "/api/rooms/R1/messages", R"({"content":"hi"})"},
      {"messages.send", R"({"room_id":"R1","attachments":["f1",7," f2 "]})", To::kService, "POST",
       "/api/rooms/R1/messages", R"({"attachments":["f1","f2"],"content":""})"},
      {"messages.delete", R"({"room_id":"R1","message_id":"M1"})", To::kService, "DELETE", "/api/rooms/R1/messages/M1"},
      {"files.list", R"({"room_id":"R1"})", To::kService, "GET", "/api/rooms/R1/files"},
      {"devices.list", "", To::kControl, "GET", "/api/devices"},
      {"devices.revoke", R"({"id":" d1 "})", To::kControl, "DELETE", "/api/devices/d1"},
      {"devices.revoke", R"({"id":" \t"})", To::kNone, "", "", "", "device id required"},
      {"devices.revoke", "", To::kNone, "", "", "", "device id required"},

      // Ids: pathSegment's deletions, then every byte outside the
      // unreserved set escaped, so that no id leaves its segment.
      {"lobbies.members", R"({"lobby_id":"a/b?c#d\\e"})", To::kService, "GET", "/api/lobbies/abcde/members"},
      {"lobbies.members", R"({"lobby_id":"a b"})", To::kService, "GET", "/api/lobbies/a%20b/members"},
      {"lobbies.members", R"({"lobby_id":"%2F"})", To::kService, "GET", "/api/lobbies/%252F/members"},
      {"lobbies.members", R"({"lobby_id":"..%2F"})", To::kService, "GET", "/api/lobbies/..%252F/members"},
      {"lobbies.members", R"({"lobby_id":"\u00e9+$"})", To::kService, "GET", "/api/lobbies/%C3%A9%2B%24/members"},
      {"lobbies.members", R"({"lobby_id":" "})", To::kService, "GET", "/api/lobbies//members"},
      {"lobbies.members", R"({"lobby_id":".."})", To::kNone, "", "", "", "invalid id"},
      {"lobbies.members", R"({"lobby_id":"/../"})", To::kNone, "", "", "", "invalid id"},
      {"rooms.delete", R"({"room_id":"."})", To::kNone, "", "", "", "invalid id"},
      {"messages.delete", R"({"room_id":"R1","message_id":"m/1?x#y"})", To::kService, "DELETE",
       "/api/rooms/R1/messages/m1xy"},
      {"messages.delete", R"({"room_id":"..","message_id":"M1"})", To::kNone, "", "", "", "invalid id"},
      {"messages.delete", R"({"room_id":"R1","message_id":"?.."})", To::kNone, "", "", "", "invalid id"},
      {"messages.list", R"({"room_id":".."})", To::kNone, "", "", "", "invalid id"},
      {"devices.revoke", R"({"id":"d 1/.."})", To::kControl, "DELETE", "/api/devices/d%201.."},
      {"devices.revoke", R"({"id":" .. "})", To::kNone, "", "", "", "invalid id"},
  };

  // Stored before the program starts, so that each call finds an access token and none has to
  // trade a device credential first.
  run_.Put(kAccessTokenAccount, kToken);
  auto p = run_.Serve();
  // In lower case, because the names received are lowered before the look-up at the end of the
  // loop.
  const std::set<std::string> allowed = {"host", "authorization", "content-type", "content-length"};
  size_t n = 0;
  for (const auto& c : cases) {
    // Counts from "1" and serves both as the request's id, which the answer must repeat, and as
    // the label that tells which case failed.
    std::string id = std::to_string(++n);
    SCOPED_TRACE(id + " " + c.method + " " + c.params);
    HttpServer* server = c.to == To::kControl ? &control_ : c.to == To::kService ? &service_ : nullptr;
    // Both servers are counted, whichever one the case names, so that a call sent to the wrong one
    // shows up as well.
    size_t controlBefore = control_.Requests().size(), serviceBefore = service_.Requests().size();
    // The reply is scripted for the path alone: "/api/rooms/R1/messages?limit=50" is cut before
    // the "?". Without a "?" find returns npos and substr keeps the whole target. The query is
    // still checked below, through r.target.
    if (server != nullptr)
      server->ScriptOnce(c.httpMethod, c.target.substr(0, c.target.find('?')), Reply::Json(200, kReplyBody));

    std::string line = R"({"id":")" + id + R"(","method":")" + c.method + "\"";
    // The parameters go in as raw JSON, which lets a case pass wrong types. An empty text leaves
    // the member out altogether, which is how calls without parameters are covered.
    if (!c.params.empty()) line += R"(,"params":)" + c.params;
    std::string got = testing::Call(*p, line + "}");

    std::string want;
    if (!c.error.empty()) {
      want = R"({"id":")" + id + R"(","error":")" + c.error + "\"}";
    } else if (server == nullptr) {
      // Among the cases that reach no server, the ones without an error are both profiles.lookup
      // without a usable id, so this one fixed answer fits them.
      want = R"({"id":")" + id + R"(","result":{"profiles":[]}})";
    } else {
      // Each scripted call gets the same reply body, so the expected result does not depend on the
      // method.
      want = R"({"id":")" + id + R"(","result":)" + kResult + "}";
    }
    // Compared as text, not as parsed JSON, so the order of members and the form of numbers count
    // too.
    EXPECT_EQ(got, want);

    // Exactly one more request at the named server and none at the other; a repeated call would
    // fail here even if its answer were right.
    EXPECT_EQ(control_.Requests().size(), controlBefore + (c.to == To::kControl ? 1 : 0));
    EXPECT_EQ(service_.Requests().size(), serviceBefore + (c.to == To::kService ? 1 : 0));
    // What follows inspects the request received, and a kNone case has none.
    if (server == nullptr) continue;
    auto sent = server->Requests();
    // Must be ASSERT, which ends the test: with EXPECT the code would go on to call back() on an
    // empty list.
    ASSERT_FALSE(sent.empty());
    const auto& r = sent.back();
    EXPECT_EQ(r.method, c.httpMethod);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    // The header must be there exactly when a body is: a GET or DELETE without a body must not
    // claim a content type.
    EXPECT_EQ(r.HasHeader("Content-Type"), !c.body.empty());
    if (!c.body.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
    // The checks above prove that the expected headers are present; this one proves that no others
    // are sent. A header added to the client on purpose has to be added to `allowed` too.
    for (const auto& [name, value] : r.headers) EXPECT_TRUE(allowed.contains(ToLower(name))) << name << ": " << value;
  }
  // End of input is the program's signal to finish, and it must then exit with 0 after all these
  // cases, the failed ones included.
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
}  // namespace holvane::bridge
