/*
 * Tests the control client's five HTTP calls against a local control plane, comparing the exact
 * request bytes, the decoded replies and the full error texts. Failures common to the calls are
 * driven by one table, so each call goes through the same refusal, decoding and connection cases;
 * the later tests take the calls one by one. Some replies are scripted for a single request, and
 * others come from the control plane's own users, networks and peers, which the tests set up
 * first. One test also checks that control plane's answers, since others rely on them.
 */
#include "control/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/encoding.h"
#include "testsupport/control_plane.h"
#include "testsupport/refused_port.h"

namespace holvane::control {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ControlPlane;
using testsupport::HttpServer;
using testsupport::RefusedPort;
using testsupport::Reply;
using testsupport::Request;
using testsupport::TestCA;

// A peer key text of 32 bytes, all `fill`.
std::string keyText(char fill) { return Base64Encode(std::string(32, fill)); }

const std::string kKey = keyText('\xfb');  // "+/v7..." : base64 with + and /

class ControlClientTest : public ::testing::Test {
 protected:
  // The client under test builds its own HTTP client, so the test authority has to be trusted
  // process-wide before any of them connects.
  static void SetUpTestSuite() { TestCA::Shared().TrustForProcess(); }

  Client client(std::string token = ControlPlane::kUserToken, std::string url = "") {
    // The client can be neither copied nor moved. Returning it works because the object is
    // constructed directly in the caller's variable, so this must remain a single return of a
    // temporary.
    return Client(url.empty() ? control_.URL() : url, std::move(token), kKey);
  }
  // The one request the call made.
  Request sent() {
    // A wrong count is recorded as a failure without leaving the helper, so the empty case still
    // needs a value to return; calling back() on an empty list would be undefined.
    auto all = server_.Requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Request{} : all.back();
  }
  // The URL of a port on which nothing listens, held for the whole test (a
  // stopped server's port could be handed to another test's server meanwhile).
  std::string closedURL() const { return refused_.URL(); }

  RefusedPort refused_;

  // Must stay before control_, which is constructed with a reference to it.
  HttpServer server_;
  ControlPlane control_{server_};
};

// The five calls, each reduced to "ok" or its error text, for the failures
// they share.
struct Call {
  const char* name;
  const char* method;
  const char* path;
  const char* op;  // the error's first words
  // Makes the call with fixed arguments, so that the loop can treat the five alike although their
  // parameters and results differ.
  std::function<Result<void>(Client&)> run;
  // A reply body whose first value has a member of the wrong type, and the
  // error it gives (empty for the call that reads no reply).
  std::string wrongType;
  // Compared in full. It also supplies the start of the expected text for a body that is not JSON.
  std::string wrongTypeError;
};

// Drops the value and keeps the error, giving calls with different result types the one type that
// the table stores.
template <typename T>
Result<void> done(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Built on first use and then shared. The paths and error words are written out here instead of
// being taken from the client's constants, so a change to either shows up as a failure.
const std::vector<Call>& calls() {
  static const std::vector<Call> all = {
      {"register", "POST", "/api/peers/register", "control register",
       [](Client& c) {
         return done(c.Register(Context::Background(), RegisterRequest{kKey, "pc", "windows"}));
       },
       R"({"peer":{"id":"p","ip4":4}})", "control register decode: peer: ip4: want a string, got number"},
      {"fetch-config", "GET", "/api/peers/config", "control fetch-config",
       [](Client& c) { return done(c.FetchConfig(Context::Background(), "")); }, R"({"peers":[{"last_seen":"x"}]})",
       "control fetch-config decode: peers: [0]: last_seen: want an integer, got string"},
      {"report-connectivity", "POST", "/api/peers/connectivity", "control report-connectivity",
       [](Client& c) {
         // This call ignores the body of a successful reply, so there is no type error to expect
         // and both texts stay empty.
         return c.ReportConnectivity(Context::Background(), ConnectivityReport{"net", kKey});
       },
       "", ""},
      {"fetch-stun", "GET", "/api/stun/servers", "control fetch-stun",
       [](Client& c) { return done(c.FetchSTUNServers(Context::Background())); }, R"({"servers":[{"port":"3478"}]})",
       "control fetch-stun decode: servers: [0]: port: want an integer, got string"},
      {"device-token", "POST", "/api/auth/device", "control device-token exchange",
       [](Client& c) { return done(c.ExchangeDeviceToken(Context::Background(), "hv_x")); },
       R"({"token":"t","expires_at":1.5})",
       "control device-token exchange: decode: expires_at: want an integer, got number"},
  };
  return all;
}

TEST_F(ControlClientTest, FailuresShareOneFormPerCall) {
  const std::string big(5000, 'e');
  for (const auto& c : calls()) {
    SCOPED_TRACE(c.name);
    // The same client serves the whole round, which also shows that a failed call does not spoil
    // the next one.
    Client cl = client();

    // A refusal keeps at most 1024 bytes of its body, untrimmed.
    server_.ScriptOnce(c.method, c.path, Reply::Json(500, big));
    auto r = c.run(cl);
    ASSERT_FALSE(r);
    // The 5000-byte body is longer than the limit, so exactly its first 1024 bytes must appear.
    EXPECT_EQ(r.error().Text(), std::string(c.op) + ": HTTP 500: " + big.substr(0, 1024));
    server_.ScriptOnce(c.method, c.path, Reply::Json(403, " no \n"));
    EXPECT_EQ(c.run(cl).error().Text(), std::string(c.op) + ": HTTP 403:  no \n");

    if (!c.wrongType.empty()) {
      server_.ScriptOnce(c.method, c.path, Reply::Json(200, c.wrongType));
      EXPECT_EQ(c.run(cl).error().Text(), c.wrongTypeError);
      // A body that is no JSON at all fails in the decoder's words.
      std::string decode = c.wrongTypeError.substr(0, c.wrongTypeError.find("decode") + 6) + ": ";
      // The expected start is the type error cut just after "decode", whose six letters explain
      // the + 6. For the token exchange this gives "control device-token exchange: decode: ",
      // which keeps that call's extra colon.
      server_.ScriptOnce(c.method, c.path, Reply::Json(200, "not json"));
      // "not json" starts like null, so the first letter is accepted and the error is reported at
      // column 2.
      EXPECT_THAT(c.run(cl).error().Text(), StartsWith(decode + "parse error at line 1, column 2: "));
    }
    // What follows the first value is not read, also after a 2xx other than 200.
    server_.ScriptOnce(c.method, c.path, Reply::Json(201, R"({"token":"t"} {"token": 5} trailing)"));
    // The first value satisfies the token exchange, and the other decoders ignore the unknown
    // member. The second value would be a type error if it were read.
    EXPECT_TRUE(c.run(cl)) << c.name;

    // Nothing listening: the transport's words after the operation's.
    std::string gone = closedURL();
    Client offline = client(ControlPlane::kUserToken, gone);
    auto off = c.run(offline);
    ASSERT_FALSE(off);
    // The port follows the last colon; the first one belongs to the scheme.
    std::string port = gone.substr(gone.rfind(':') + 1);
    // The transport writes the method with one capital, as in Get, while the table holds it as
    // sent on the wire.
    EXPECT_EQ(off.error().Text(), std::string(c.op) + ": " + (std::string(c.method) == "GET" ? "Get" : "Post") + " \"" +
                                      gone + c.path + "\": connect 127.0.0.1:" + port + ": connection refused");

    // A control URL that does not parse fails in the HTTP layer's words alone.
    Client bad = client(ControlPlane::kUserToken, "https://[::1");
    // The bracket is never closed, so no request can be built. The text therefore starts with the
    // parse error and lacks the operation's words that the other failures carry.
    EXPECT_THAT(c.run(bad).error().Text(), StartsWith("parse \"https://[::1" + std::string(c.path) + "\": "));
  }
}

TEST_F(ControlClientTest, RegisterSendsItsRecordAndReadsTheAssignedAddresses) {
  Client cl = client();
  // The name contains characters that the encoder escapes, and both optional members are filled.
  RegisterRequest req{kKey, "<pc & co>", "windows", "nodekey:" + std::string(64, 'a'), "203.0.113.7:51820"};
  auto r = cl.Register(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();

  auto s = sent();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/api/peers/register");
  EXPECT_EQ(s.Header("Content-Type"), "application/json");
  EXPECT_EQ(s.Header("Authorization"), std::string("Bearer ") + ControlPlane::kUserToken);
  EXPECT_FALSE(s.HasHeader("X-Peer-Public-Key"));
  EXPECT_EQ(s.body, R"({"public_key":")" + kKey +
                        R"(","name":"\u003cpc \u0026 co\u003e","platform":"windows","derp_node_key":"nodekey:)" +
                        std::string(64, 'a') + R"(","wg_endpoint":"203.0.113.7:51820"})");
  EXPECT_EQ(r->Peer.PublicKey, kKey);
  EXPECT_EQ(r->Peer.UserID, ControlPlane::kUserID);
  EXPECT_EQ(r->Peer.Name, "<pc & co>");
  EXPECT_EQ(r->Peer.IP4, "198.18.0.1");
  EXPECT_EQ(r->Peer.IP6, "fd7a:686c:766e::1");
  EXPECT_FALSE(r->Peer.ID.empty());
  auto peers = control_.Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].platform, "windows");
  EXPECT_EQ(peers[0].wgEndpoint, "203.0.113.7:51820");

  // Empty optional members are left out; the same key keeps its addresses.
  ASSERT_TRUE(cl.Register(Context::Background(), RegisterRequest{kKey, "", "windows"}));
  // An empty name is still sent, unlike the empty node key and endpoint, so those members do not
  // all follow one rule.
  EXPECT_EQ(server_.Requests().back().body, R"({"public_key":")" + kKey + R"(","name":"","platform":"windows"})");
  EXPECT_EQ(control_.Peers()[0].ip4, "198.18.0.1");

  // A token the control plane does not know is refused by it.
  Client stranger = client("someone-else");
  // The refusal shows the raw reply body. This client does not pick the "error" member out of it.
  EXPECT_EQ(stranger.Register(Context::Background(), req).error().Text(),
            R"(control register: HTTP 401: {"error":"unauthorized"})");
}

TEST_F(ControlClientTest, FetchConfigAsksForTheUserOrForOneNetwork) {
  Client cl = client();
  // An object without "peers" gives an empty list and no error.
  server_.ScriptOnce("GET", "/api/peers/config", Reply::Json(200, "{}"));
  auto empty = cl.FetchConfig(Context::Background(), "");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->Peers.empty());
  auto s = sent();
  EXPECT_EQ(s.target, "/api/peers/config");
  EXPECT_EQ(s.Header("Authorization"), std::string("Bearer ") + ControlPlane::kUserToken);
  // This call identifies the device by a header, since a GET has no body to hold the key.
  EXPECT_EQ(s.Header("X-Peer-Public-Key"), kKey);
  EXPECT_FALSE(s.HasHeader("Content-Type"));
  EXPECT_EQ(s.body, "");

  // A bare null is accepted as an empty configuration. The point of this request is its query: the
  // slash and ampersand are percent-encoded and blanks become plus signs.
  server_.ScriptOnce("GET", "/api/peers/config", Reply::Json(200, "null"));
  ASSERT_TRUE(cl.FetchConfig(Context::Background(), "room/1 & co"));
  EXPECT_EQ(server_.Requests().back().target, "/api/peers/config?room_id=room%2F1+%26+co");

  // The first peer fills each member and adds an unknown one, which must be ignored. The second
  // has a key alone, so its other members must keep their defaults.
  server_.ScriptOnce("GET", "/api/peers/config",
                     Reply::Json(200, R"({"peers":[{"id":"p2","user_id":"u2","public_key":"k","ip4":"198.18.0.2",
                       "ip6":"fd7a::2","name":"n","display_name":"Bo","last_seen":1700000000,"derp_node_key":"nodekey:x",
                       "endpoint":"192.0.2.1:41641","derp_url":"https://relay/derp","next_hop_public_key":"h",
                       "extra":{"ignored":true}},{"public_key":"k3"}],
                       "relays":[{"hostname":"relay.example","port":443,"region":"eu"}]})"));
  auto full = cl.FetchConfig(Context::Background(), "");
  ASSERT_TRUE(full) << full.error().Text();
  ASSERT_EQ(full->Peers.size(), 2u);
  EXPECT_EQ(full->Peers[0], (RemotePeer{"p2", "u2", "k", "198.18.0.2", "fd7a::2", "n", "Bo", 1700000000, "nodekey:x",
                                        "192.0.2.1:41641", "https://relay/derp", "h"}));
  // Comparing whole records means that a value decoded into the wrong member, or a default that
  // changed, fails here.
  EXPECT_EQ(full->Peers[1], (RemotePeer{"", "", "k3"}));
  EXPECT_EQ(full->Relays, (std::vector<RelayEntry>{{"relay.example", 443, "eu"}}));
}

TEST_F(ControlClientTest, TheStandInAnswersEachPeerWithTheOthersOfItsNetwork) {
  // Sets up three users, of whom the first two share net-1 while the third belongs to no network.
  control_.AddUser("user-2", "Bo", {"bo-token"});
  control_.AddUser("user-3", "Cy", {"cy-token"});
  control_.AddNetwork("net-1", {ControlPlane::kUserID, "user-2"});
  control_.SetRelays({{"relay.example", 443, "eu"}});
  control_.SetDefaultDERPURL("https://relay.example/derp");
  const std::string keyA = kKey, keyB = keyText('b'), keyC = keyText('c');
  control_.SetPeerRoute(keyB, {std::nullopt, "192.0.2.2:41641", keyA});
  Client a = client();
  // Each client pairs a user's token with that user's own key, because a configuration depends on
  // both who asks and which peer is asking.
  Client b(control_.URL(), "bo-token", keyB);
  Client c(control_.URL(), "cy-token", keyC);
  // The registrations differ on purpose: the first has a relay node key and no endpoint, the
  // second an endpoint and no node key, the third neither.
  ASSERT_TRUE(a.Register(Context::Background(), {keyA, "a", "windows", "nodekey:" + std::string(64, '1')}));
  ASSERT_TRUE(b.Register(Context::Background(), {keyB, "b", "windows", "", "203.0.113.2:51820"}));
  ASSERT_TRUE(c.Register(Context::Background(), {keyC, "c", "windows"}));

  auto net = a.FetchConfig(Context::Background(), "net-1");
  ASSERT_TRUE(net) << net.error().Text();
  // The network has two registered peers, but the one asking is left out of its own answer.
  ASSERT_EQ(net->Peers.size(), 1u);
  const RemotePeer& pb = net->Peers[0];
  EXPECT_EQ(pb.PublicKey, keyB);
  EXPECT_EQ(pb.UserID, "user-2");
  // The display name belongs to the user, not to the peer, which registered under the name "b".
  EXPECT_EQ(pb.DisplayName, "Bo");
  EXPECT_EQ(pb.IP4, "198.18.0.2");
  EXPECT_EQ(pb.Endpoint, "192.0.2.2:41641");  // the scripted route wins over the registered hint
  EXPECT_EQ(pb.NextHopPublicKey, keyA);
  EXPECT_EQ(pb.DERPURL, "");  // no relay node key, no relay URL
  EXPECT_NE(pb.LastSeen, 0);
  EXPECT_EQ(net->Relays, (std::vector<RelayEntry>{{"relay.example", 443, "eu"}}));

  // Without a network id the answer covers peers reachable through any shared network, so the
  // second user sees the first through net-1.
  auto fromB = b.FetchConfig(Context::Background(), "");
  ASSERT_TRUE(fromB);
  ASSERT_EQ(fromB->Peers.size(), 1u);
  EXPECT_EQ(fromB->Peers[0].PublicKey, keyA);
  // The first peer registered a node key, so it gets the default relay URL that the second peer
  // was denied above.
  EXPECT_EQ(fromB->Peers[0].DERPURL, "https://relay.example/derp");

  // The third user shares no network: its own set holds nobody else, and
  // the network is not its to read.
  EXPECT_TRUE(c.FetchConfig(Context::Background(), "")->Peers.empty());
  EXPECT_EQ(c.FetchConfig(Context::Background(), "net-1").error().Text(),
            R"(control fetch-config: HTTP 403: {"error":"not a member of this network"})");
  // An unknown network gives 404, whereas an existing one that the user is not in gives 403.
  EXPECT_EQ(a.FetchConfig(Context::Background(), "net-9").error().Text(),
            R"(control fetch-config: HTTP 404: {"error":"network not found"})");
}

TEST_F(ControlClientTest, ReportConnectivitySendsEveryMemberInOrder) {
  Client cl = client();
  // The values go in by position. The 0 after the first "ice" has no counterpart in the expected
  // body, because that optional member is left out when it is zero.
  ConnectivityReport full{"net-1",           keyText('p'), true,    true, true,       "ice", 0,
                          "derp-fallback:x", "ice",        "epoch", 3,    1700000000, 2,     true};
  ASSERT_TRUE(cl.ReportConnectivity(Context::Background(), full));
  auto s = sent();
  EXPECT_EQ(s.target, "/api/peers/connectivity");
  EXPECT_EQ(s.Header("Content-Type"), "application/json");
  EXPECT_EQ(s.Header("X-Peer-Public-Key"), kKey);
  EXPECT_EQ(s.body, R"({"network_id":"net-1","peer_public_key":")" + keyText('p') +
                        R"(","direct":true,"ice_direct":true,"wg_reachable":true,"transport":"ice",)"
                        R"("reason":"derp-fallback:x","source":"ice","reporter_epoch":"epoch","seq":3,)"
                        R"("observed_at":1700000000,"path_transitions":2,"flapping":true})");
  // The three flags are sent even when false, while the remaining members disappear when they are
  // empty or zero.
  ASSERT_TRUE(cl.ReportConnectivity(Context::Background(), ConnectivityReport{"net-1", keyText('p')}));
  EXPECT_EQ(server_.Requests().back().body, R"({"network_id":"net-1","peer_public_key":")" + keyText('p') +
                                                R"(","direct":false,"ice_direct":false,"wg_reachable":false})");
  ASSERT_EQ(control_.Reports().size(), 2u);
  EXPECT_EQ(control_.Reports()[0]["seq"], 3);

  // The reply's body is not read: anything goes with a 2xx.
  server_.ScriptOnce("POST", "/api/peers/connectivity", Reply::Json(200, "<html>"));
  // "<html>" would fail in any JSON decoder, so success shows that none is applied to this reply.
  EXPECT_TRUE(cl.ReportConnectivity(Context::Background(), full));
}

TEST_F(ControlClientTest, STUNServersBecomeHostPortTexts) {
  // One entry per rule: port 0 takes the default, an empty host drops the entry, a given port is
  // kept, and an IPv6 host gets brackets. Four entries therefore become three texts, in their
  // original order.
  control_.SetSTUNServers({{"a", 0, "x"}, {"", 5, "y"}, {"b", 19302, ""}, {"2001:db8::1", 0, ""}});
  Client cl = client();
  auto r = cl.FetchSTUNServers(Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<std::string>{"a:3478", "b:19302", "[2001:db8::1]:3478"}));
  auto s = sent();
  EXPECT_EQ(s.target, "/api/stun/servers");
  EXPECT_EQ(s.Header("Authorization"), std::string("Bearer ") + ControlPlane::kUserToken);
  EXPECT_FALSE(s.HasHeader("X-Peer-Public-Key"));

  control_.SetSTUNServers({});
  // An empty list is a valid answer and not an error.
  EXPECT_TRUE(cl.FetchSTUNServers(Context::Background())->empty());
}

TEST_F(ControlClientTest, DeviceTokenExchange) {
  auto dev = control_.AddDevice(ControlPlane::kUserID, kKey, "pc");
  // The exchange is made before any access token exists: none is sent.
  Client cl = client("");
  // Taken before the call, so the lifetime measured below includes the time the exchange took.
  auto before = std::chrono::system_clock::now();
  auto r = cl.ExchangeDeviceToken(Context::Background(), dev.deviceToken);
  ASSERT_TRUE(r) << r.error().Text();
  auto s = sent();
  EXPECT_EQ(s.target, "/api/auth/device");
  EXPECT_EQ(s.body, R"({"device_token":")" + dev.deviceToken + R"("})");
  EXPECT_EQ(s.Header("Content-Type"), "application/json");
  EXPECT_FALSE(s.HasHeader("Authorization"));
  EXPECT_FALSE(s.HasHeader("X-Peer-Public-Key"));
  EXPECT_EQ(r->UserID, ControlPlane::kUserID);
  auto ttl = std::chrono::sys_seconds(std::chrono::seconds(r->ExpiresAt)) - before;
  // The lifetime is about an hour. A minute either side absorbs the expiry being in whole seconds
  // and a slow run.
  EXPECT_GT(ttl, std::chrono::minutes(59));
  EXPECT_LT(ttl, std::chrono::minutes(61));
  ASSERT_EQ(control_.AccessTokens().size(), 1u);
  // The returned token must be the very one the control plane recorded as issued.
  EXPECT_EQ(r->Token, control_.AccessTokens()[0].token);

  // The issued token is what the other calls take from now on.
  cl.SetAuthToken(r->Token);
  // Goes through the same client object, which began with an empty token, so the new one must have
  // replaced it without a new client.
  ASSERT_TRUE(cl.FetchSTUNServers(Context::Background()));
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Bearer " + r->Token);

  EXPECT_EQ(cl.ExchangeDeviceToken(Context::Background(), "hv_unknown").error().Text(),
            R"(control device-token exchange: HTTP 401: {"error":"invalid device token"})");
  server_.ScriptOnce("POST", "/api/auth/device", Reply::Json(200, R"({"token":"","user_id":"user-1"})"));
  // Even with a user id present, an empty token makes the reply a failure.
  EXPECT_EQ(cl.ExchangeDeviceToken(Context::Background(), dev.deviceToken).error().Text(),
            "control device-token exchange: empty token in response");
  server_.ScriptOnce("POST", "/api/auth/device", Reply::Json(200, "{}"));
  // A missing member reads as an empty one, so both replies give the same error.
  EXPECT_EQ(cl.ExchangeDeviceToken(Context::Background(), dev.deviceToken).error().Text(),
            "control device-token exchange: empty token in response");
}

TEST_F(ControlClientTest, AnEmptyAccessTokenIsStillSentAsBearer) {
  Client cl = client("");
  // The header is sent without a token after the scheme, and it is the control plane that refuses
  // with 401; the client does not stop the call beforehand.
  EXPECT_EQ(cl.FetchSTUNServers(Context::Background()).error().Text(),
            R"(control fetch-stun: HTTP 401: {"error":"unauthorized"})");
  // Trailing blanks of a field value are not part of it once read.
  EXPECT_EQ(sent().Header("Authorization"), "Bearer");
}

}  // namespace
}  // namespace holvane::control
