#include "testsupport/standin/standin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/private_file.h"
#include "control/client.h"
#include "httpclient/client.h"
#include "testsupport/child_process.h"
#include "testsupport/standin/log_masks.h"
#include "testsupport/standin/script.h"
#include "testsupport/temp_dir.h"

namespace holvane::testsupport {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Fields the script sets are checked next to fields it leaves out, often in two entries of one
// list, so that a default cannot leak over a given value or the other way round.
TEST(Script, ReadsEverySectionAndKeepsDefaults) {
  auto s = ParseScript(R"({
    "address": "10.1.0.1", "hosts": ["control.test"],
    "control": {"port": 8443, "tls": false},
    "users": [{"id": "user-2", "display_name": "Bo", "tokens": ["bo"]}],
    "devices": [{"user": "user-2", "name": "pc", "public_key": "k", "device_token": "hv_x"}],
    "networks": [{"id": "net-1", "members": ["user-1", "user-2"]}],
    "peer_routes": [{"public_key": "k", "endpoint": "192.0.2.1:41641"}],
    "relays": [{"region": "lab"}, {"region": "far", "external": true, "hostname": "relay.example", "port": 443}],
    "stun": [{"host": "192.0.2.9", "port": 3478}],
    "service": {"port": 8444},
    "lobbies": [{"name": "Crew", "members": [{"user": "user-2"}],
                 "rooms": [{"name": "Talk", "type": "voice", "vpn_namespace": "net-1"},
                 {"name": "general", "messages": [{"user": "user-2", "content": "hi", "attachments": ["notes.txt"]}],
                  "files": [{"name": "big.bin", "size_bytes": 1048576},
                            {"name": "notes.txt", "mime_type": "text/plain", "content": "the minutes"}]}]}],
    "storage": {"port": 8445, "tls": false},
    "updates": {"root": "/tmp/dist", "pace_bytes": 1024, "pace_ms": 5},
    "replies": [{"path": "/api/lobbies", "status": 401, "body": {"error": "x"}, "times": 2},
                {"server": "control", "method": "POST", "path": "/api/auth/device", "body": "not json"}]
  })");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Address, "10.1.0.1");
  EXPECT_EQ(s->Control.Port, 8443);
  EXPECT_FALSE(s->Control.TLS);
  // The control section gives only a port and the TLS switch, so this lifetime is a default.
  EXPECT_EQ(s->Control.AccessTokenTTLSecs, 3600);
  EXPECT_EQ(s->Users[0].Tokens, std::vector<std::string>{"bo"});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(s->Networks[0].Members, (std::vector<std::string>{"user-1", "user-2"}));
  // The sizes of lists are asserted before their elements are read, since indexing past the end of
  // a vector is undefined. The first relay gives only its region and so shows the defaults: TLS
  // on, not external.
  ASSERT_EQ(s->Relays.size(), 2u);
  EXPECT_TRUE(s->Relays[0].TLS);
  EXPECT_FALSE(s->Relays[0].External);
  EXPECT_TRUE(s->Relays[1].External);
  EXPECT_EQ(s->PeerRoutes[0].Endpoint, "192.0.2.1:41641");
  EXPECT_EQ(s->STUN[0].Port, 3478);
  EXPECT_EQ(s->Service.Port, 8444);
  EXPECT_TRUE(s->Service.TLS);
  ASSERT_EQ(s->Lobbies.size(), 1u);
  // Neither the lobby's owner nor the first file's user is given. Both become user-1, although the
  // users section lists only user-2.
  EXPECT_EQ(s->Lobbies[0].Owner, "user-1");
  EXPECT_EQ(s->Lobbies[0].Members[0].Role, "member");
  EXPECT_EQ(s->Lobbies[0].Rooms[1].Type, "text");
  EXPECT_EQ(s->Lobbies[0].Rooms[0].VPNNamespace, "net-1");
  EXPECT_EQ(s->Lobbies[0].Rooms[1].VPNNamespace, "");
  EXPECT_EQ(s->Lobbies[0].Rooms[1].Messages[0].Content, "hi");
  EXPECT_EQ(s->Lobbies[0].Rooms[1].Messages[0].Attachments, std::vector<std::string>{"notes.txt"});
  ASSERT_EQ(s->Lobbies[0].Rooms[1].Files.size(), 2u);
  // A file can be given by size alone: big.bin keeps its 1048576 bytes as a number while its
  // content stays empty. The file notes.txt is given by its content instead.
  EXPECT_EQ(s->Lobbies[0].Rooms[1].Files[0].SizeBytes, 1048576);
  EXPECT_EQ(s->Lobbies[0].Rooms[1].Files[0].Content, "");
  EXPECT_EQ(s->Lobbies[0].Rooms[1].Files[1].Content, "the minutes");
  EXPECT_EQ(s->Lobbies[0].Rooms[1].Files[0].User, "user-1");
  EXPECT_EQ(s->Lobbies[0].Rooms[1].Files[0].MimeType, "application/octet-stream");
  // A storage section that sets only port and TLS still gets the location "storage".
  EXPECT_EQ(s->Storage.Port, 8445);
  EXPECT_FALSE(s->Storage.TLS);
  EXPECT_EQ(s->Storage.Location, "storage");
  EXPECT_EQ(s->Updates.Root, "/tmp/dist");
  EXPECT_EQ(s->Updates.PaceBytes, 1024);
  EXPECT_TRUE(s->Updates.TLS);
  // The two replies leave out opposite halves: the first has no server or method and becomes a GET
  // on the service API, the second has no status or times and becomes 200 and 0.
  ASSERT_EQ(s->Replies.size(), 2u);
  EXPECT_EQ(s->Replies[0].Server, "service");
  EXPECT_EQ(s->Replies[0].Method, "GET");
  // The double braces make a JSON object: nlohmann reads a list of pairs that start with a string
  // as keys and values.
  EXPECT_EQ(s->Replies[0].Body, json({{"error", "x"}}));
  EXPECT_EQ(s->Replies[1].Status, 200);
  EXPECT_EQ(s->Replies[1].Times, 0);

  // No section is required. An empty object parses to the defaults alone, while an empty array is
  // refused in the next test.
  auto empty = ParseScript("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Address, "127.0.0.1");
  EXPECT_TRUE(empty->Control.TLS);
  EXPECT_EQ(empty->Updates.Root, "");
}

// A message leads from the section through zero-based indexes to the field at fault, so the texts
// are part of the contract and are compared whole.
TEST(Script, RefusesWhatItCannotUse) {
  // Some cases depend on two parts of a script. A reply may name "storage" or "updates" only if
  // that server runs, so location "r2" or a lacking updates section refuses it. In the last case
  // a.txt belongs to room 0 while the message that attaches it is in room 1: files are looked up
  // in the message's own room, and the path names messages [1] because message [0] attaches
  // nothing.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"relys": []})", "unknown section \"relys\""},
      {R"({"networks": [{"id": "n", "members": "user-1"}]})", "networks: [0]: members: want an array, got string"},
      {R"({"control": {"port": "8443"}})", "control: port: want an integer, got string"},
      {R"([])", "parse script: the script is not a JSON object"},
      {R"({"address": ""})", "address: empty"},
      {R"({"replies": [{"server": "update", "path": "/x"}]})",
       "replies: [0]: server: want \"control\", \"service\" or a running \"storage\" or \"updates\", got \"update\""},
      {R"({"storage": {"location": "r2"}, "replies": [{"server": "storage", "path": "/x"}]})",
       "replies: [0]: server: want \"control\", \"service\" or a running \"storage\" or \"updates\", got \"storage\""},
      {R"({"storage": {"location": "s3"}})", "storage: location: want \"storage\" or \"r2\", got \"s3\""},
      {R"({"replies": [{"server": "updates", "path": "/downloads/{file}"}]})",
       "replies: [0]: server: want \"control\", \"service\" or a running \"storage\" or \"updates\", got \"updates\""},
      {R"({"updates": {"root": "/d", "pace_ms": -1}})", "updates: negative pace"},
      {R"({"replies": [{"path": "api/x"}]})", "replies: [0]: path: want a path, got \"api/x\""},
      {R"({"lobbies": [{"rooms": [{"name": "general", "vpn_namespace": "N1"}]}]})",
       "lobbies: [0]: rooms: [0]: vpn_namespace: only a voice room has a network"},
      {R"({"lobbies": [{"rooms": [{"files": [{"name": "a.txt", "content": "a"}]},
                                  {"messages": [{"content": "x"}, {"attachments": ["a.txt"]}]}]}]})",
       "lobbies: [0]: rooms: [1]: messages: [1]: attachments: no file \"a.txt\" in the room"},
  };
  for (const auto& [text, want] : cases) {
    // The parse must have failed before error() is read, hence the assertion; the script's text is
    // printed to tell the cases apart.
    auto s = ParseScript(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().Text(), want) << text;
  }
  // For text that is not JSON only the prefix is fixed; the wording after it is left open.
  EXPECT_THAT(ParseScript("{").error().Text(), ::testing::StartsWith("parse script: "));
}

// A seeded room's file holds its content in the file storage, a message
// attaches it by name, and a voice room stands for the network it names.
TEST(StandIn, SeedsFilesAttachmentsAndVoiceNetworks) {
  auto script = ParseScript(R"({
    "users": [{"id": "user-2", "display_name": "Bo"}],
    "lobbies": [{"name": "Crew", "members": [{"user": "user-2"}],
                 "rooms": [{"name": "general",
                            "files": [{"name": "notes.txt", "user": "user-2", "mime_type": "text/plain",
                                       "content": "the minutes"}],
                            "messages": [{"user": "user-1", "content": "hi"},
                                         {"user": "user-2", "content": "here", "attachments": ["notes.txt"]}]},
                           {"name": "Talk", "type": "voice", "vpn_namespace": "net-1"},
                           {"name": "Other", "type": "voice"}]}]})");
  ASSERT_TRUE(script) << script.error().Text();
  // A null log is allowed and means that no events are recorded.
  auto started = StandIn::Start(*script, nullptr);
  ASSERT_TRUE(started) << started.error().Text();
  // The first star opens the Result, the second the unique_ptr. The servers stay up as long as
  // `started` lives, so the references taken here hold to the end of the test.
  StandIn& standin = **started;
  ServiceAPI& service = standin.Service();
  auto rooms = service.Rooms(service.Lobbies().at(0).id);
  ASSERT_EQ(rooms.size(), 3u);
  EXPECT_EQ(rooms[1].vpnNamespace, "net-1");
  // A voice room that names no network gets one derived from its own id.
  EXPECT_EQ(rooms[2].vpnNamespace, "vpn-" + rooms[2].id);

  auto messages = service.Messages(rooms[0].id);
  ASSERT_EQ(messages.size(), 2u);
  // A message without attachments holds an empty string, not an empty JSON array, so only the
  // second message's field can be parsed.
  EXPECT_EQ(messages[0].attachments, "");
  // The script attaches by file name, but the message stores a JSON array of ids. From here the
  // test follows the chain: id to content record, the record's storage key to the stored object,
  // and the object to its bytes.
  auto ids = json::parse(messages[1].attachments);
  ASSERT_EQ(ids.size(), 1u);
  auto content = service.ContentOf(ids[0].get<std::string>());
  ASSERT_TRUE(content);
  // "the minutes" is 11 bytes long. The script gives no size, so it comes from the content.
  EXPECT_EQ(content->size, 11u);
  // The script has no storage section, yet a storage runs, because the default location is
  // "storage".
  ASSERT_NE(standin.Storage(), nullptr);
  auto object = standin.Storage()->Get(content->storageKey);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->bytes, "the minutes");
  EXPECT_EQ(object->contentType, "text/plain");
}

// The log names a credential in a query by its digest (the SHA-256 of the
// value with its escapes undone); everything else stays as received.
TEST(LogMasks, TargetsKeepAllButTheirCredentials) {
  // A parameter's name is matched without regard to case and with its escapes undone: tok%65n is
  // token, as %65 is the letter e. Only the value is replaced, so the name keeps its spelling and
  // pk keeps its %2B%3D. The digest is cut to the first 12 hex digits.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/signal/net-1?pk=k%2B%3D&token=user-access-token",
       "/api/signal/net-1?pk=k%2B%3D&token=sha256:9fed222c2523"},
      {"/x?access_token=t%2F1&a=1", "/x?access_token=sha256:6196f6412a3a&a=1"},
      {"/x?Client_Secret=s&PASSWORD=p+q", "/x?Client_Secret=sha256:043a718774c5&PASSWORD=sha256:38c704233602"},
      {"/x?tok%65n=v", "/x?tok%65n=sha256:4c94485e0c21"},
      // Nothing to hide: no value, an empty one, no query, pieces without "=".
      {"/x?token=&tokens&a=1&&", "/x?token=&tokens&a=1&&"},
      {"/api/stun/servers", "/api/stun/servers"},
      // Sign-in codes and challenges are not credentials of a request.
      {"/api/auth/desktop/oauth/google?code_challenge=abc&code=def",
       "/api/auth/desktop/oauth/google?code_challenge=abc&code=def"},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(MaskTarget(target), want) << target;
  // The digest of a bare token equals the one in the first target above, so a token in a query and
  // the same token in a header can be matched in the log.
  EXPECT_EQ(TokenDigest("user-access-token"), "sha256:9fed222c2523");
}

// The program, started from a script in a folder of its own; the test
// trusts the authority it copies out.
class StandInProgram : public ::testing::Test {
 protected:
  // Created on first use and then shared by every test of the suite that runs in this process; the
  // folder goes when the process exits.
  static TempDir& dir() {
    static TempDir d("hv-standin");
    return d;
  }
  // OpenSSL takes its default authorities from the file this variable names. It is set before the
  // suite's first test, so that no client looks elsewhere; the file itself appears only once a
  // program has started.
  static void SetUpTestSuite() { ::setenv("SSL_CERT_FILE", dir().Join("ca.pem").c_str(), 1); }

  std::unique_ptr<ChildProcess> start(const std::string& script) {
    // The temporary stream is closed at the end of this statement, so the script is on disk before
    // the child can open it. A later start overwrites it.
    std::ofstream(dir().Join("script.json")) << script;
    auto p = std::make_unique<ChildProcess>(
        HOLVANE_STANDIN_PATH,
        std::vector<std::string>{"-script", dir().Join("script.json"), "-log", dir().Join("events.jsonl"), "-ca-file",
                                 dir().Join("ca.pem"), "-ready-file", dir().Join("ready.json")});
    // The child may still be starting. Callers wait for its first output line, or for its exit
    // when the script is bad.
    return p;
  }

  // Waits until the log holds `n` signalling events of kind `event`.
  static bool waitForLog(const std::string& event, size_t n) {
    // 300 rounds with pauses of 100 ms give the program about 30 seconds. Each round reads the
    // whole log again, and more than `n` events also count as success.
    for (int i = 0; i < 300; i++) {
      auto log = signalLog();
      if (static_cast<size_t>(
              std::count_if(log.begin(), log.end(), [&](const json& e) { return e["event"] == event; })) >= n) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The log's lines of the signalling route.
  static std::vector<json> signalLog() {
    std::vector<json> out;
    std::ifstream in(dir().Join("events.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      // Events of other kinds may have no route; value() then gives an empty string, and the line
      // is passed over.
      if (j.value("route", "") == "signal") out.push_back(j);
    }
    return out;
  }
};

// Both clients use one user's token and differ only in their public keys, so the offer must find
// its receiver by key. The log is checked in full only after the program has ended.
TEST_F(StandInProgram, TwoClientsExchangeAnOfferThroughIt) {
  auto program = start(R"({"networks": [{"id": "net-1", "members": ["user-1"]}], "relays": [{"region": "lab"}],
                           "stun": [{"host": "127.0.0.1", "port": 3478}]})");
  ASSERT_TRUE(program->WaitForLines(1)) << program->Output();
  auto ready = json::parse(program->StdoutLines()[0]);
  // The ready file and the output line are compared as JSON values, so their spacing may differ.
  EXPECT_EQ(ready, json::parse(ReadWholeFile(dir().Join("ready.json")).value()));
  std::string url = ready["control_url"];
  ASSERT_EQ(ready["relays"].size(), 1u);
  EXPECT_THAT(ready["relays"][0]["url"].get<std::string>(), ::testing::StartsWith("https://127.0.0.1:"));

  // A WireGuard public key is 32 bytes, here in Base64; a repeated letter makes two valid-length
  // keys that are easy to tell apart.
  const std::string keyA = Base64Encode(std::string(32, 'a')), keyB = Base64Encode(std::string(32, 'b'));
  control::Client a(url, "user-access-token", keyA), b(url, "user-access-token", keyB);
  // The control plane serves the script: its STUN list, its relay.
  EXPECT_EQ(a.FetchSTUNServers(Context::Background()).value(), std::vector<std::string>{"127.0.0.1:3478"});
  auto config = a.FetchConfig(Context::Background(), "net-1");
  ASSERT_TRUE(config) << config.error().Text();
  ASSERT_EQ(config->Relays.size(), 1u);
  EXPECT_EQ(config->Relays[0].Region, "lab");
  control::ConnectivityReport report;
  report.NetworkID = "net-1";
  report.PeerPublicKey = keyB;
  report.WGReachable = true;
  report.Reason = "derp-baseline";
  report.Seq = 1;
  ASSERT_TRUE(a.ReportConnectivity(Context::Background(), report));

  // `mu` guards `offer`, since the handler may run on another thread than the test.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<control::SignalMessage> offer;
  b.SetSignalHandler([&](const control::SignalMessage& m) {
    std::lock_guard lk(mu);
    if (m.Type == "offer") offer = m;
    cv.notify_all();
  });
  // The handler of b is set before either client connects, so no message can arrive without one.
  ASSERT_TRUE(a.Connect(Context::Background(), "net-1", nullptr));
  ASSERT_TRUE(b.Connect(Context::Background(), "net-1", nullptr)) << program->Output();
  // Both connections must be open at the server before the offer is sent, or b might not be there
  // to receive it.
  ASSERT_TRUE(waitForLog("open", 2));
  ASSERT_TRUE(a.InitiateHolePunch(Context::Background(), keyB, control::ICEOffer{"uf", "pw", {"cand"}}));
  {
    std::unique_lock lk(mu);
    // The predicate covers an offer that came before this wait as well as wakeups without one.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return offer.has_value(); }));
  }
  EXPECT_EQ(offer->From, keyA);
  EXPECT_TRUE(a.Close());
  EXPECT_TRUE(b.Close());
  // Both closes must be logged before the program is told to stop, so that they are the clients'
  // own and not an effect of the shutdown.
  ASSERT_TRUE(waitForLog("close", 2));

  program->Signal(SIGTERM);
  // Besides checking a clean stop, waiting for the exit means the log gets no further lines while
  // it is read below.
  EXPECT_EQ(program->Wait(), 0);

  // Every request is in the log too, by server, with which token it
  // carried but never the token: the signalling connections carry theirs
  // in the query, the other calls as their bearer.
  const std::string token = "user-access-token", digest = "sha256:9fed222c2523";
  int signalRequests = 0;
  bool sawRequest = false;
  std::vector<json> reports;
  std::ifstream in(dir().Join("events.jsonl"));
  for (std::string line; std::getline(in, line);) {
    // This holds for the lines of every event, not only for requests.
    EXPECT_THAT(line, ::testing::Not(HasSubstr(token)));
    auto j = json::parse(line);
    EXPECT_TRUE(j.contains("ts")) << line;
    if (j["event"] != "request") continue;
    sawRequest = sawRequest || (j["server"] == "control" && j["method"] == "GET" &&
                                j["target"] == "/api/stun/servers" && j["bearer"] == digest);
    if (j["target"].get<std::string>().starts_with("/api/signal/net-1?")) {
      signalRequests++;
      EXPECT_THAT(j["target"].get<std::string>(), HasSubstr("token=" + digest)) << line;
    }
    // A report with its body.
    if (j["target"] == "/api/peers/connectivity") reports.push_back(j["report"]);
  }
  EXPECT_TRUE(sawRequest);
  // One connection for each client. A reconnect would raise the count and fail here.
  EXPECT_EQ(signalRequests, 2);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["peer_public_key"], keyB);
  EXPECT_EQ(reports[0]["reason"], "derp-baseline");
  EXPECT_EQ(reports[0]["seq"], 1);

  std::vector<json> opens, messages, closes;
  for (const auto& e : signalLog()) {
    if (e["event"] == "open") opens.push_back(e);
    if (e["event"] == "message") messages.push_back(e);
    if (e["event"] == "close") closes.push_back(e);
  }
  // The log keeps the order of events: a connected first, so its key is in the first line.
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0]["pk"], keyA);
  EXPECT_EQ(opens[1]["pk"], keyB);
  for (const auto& o : opens) {
    EXPECT_EQ(o["token"], digest);
    EXPECT_EQ(o["network"], "net-1");
  }
  ASSERT_EQ(messages.size(), 1u);
  // The text is logged as the client sent it, with its order of keys and its final newline, so a
  // change in how the client writes JSON shows up here.
  EXPECT_EQ(messages[0]["text"], R"({"type":"offer","from":")" + keyA + R"(","to":")" + keyB +
                                     R"(","payload":{"ufrag":"uf","pwd":"pw","candidates":["cand"]}})" + "\n");
  EXPECT_EQ(messages[0]["delivered"], true);
  ASSERT_EQ(closes.size(), 2u);
  for (const auto& c : closes) {
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(c["code"], 1000);
    EXPECT_EQ(c["reason"], "closing");
  }
}

// The mail of a magic link is in the log whole: its code signs in, as it
// does for a person who follows the link by hand.
TEST_F(StandInProgram, LogsTheMailOfAMagicLinkWithAUsableCode) {
  auto program = start("{}");
  ASSERT_TRUE(program->WaitForLines(1)) << program->Output();
  std::string url = json::parse(program->StdoutLines()[0])["control_url"];
  auto post = [&](const std::string& path, const json& body) {
    auto req = httpclient::NewRequest("POST", url + path, httpclient::BytesBody(body.dump()));
    EXPECT_TRUE(req);
    req->headers.Set("Content-Type", "application/json");
    auto reply = httpclient::Client().Do(Context::Background(), *req, 1 << 16);
    EXPECT_TRUE(reply) << reply.error().Text();
    return reply ? *reply : httpclient::Reply{};
  };
  // PKCE asks for a verifier of at least 43 characters. The challenge is its SHA-256 in unpadded
  // base64url, and the exchange later proves knowledge of the verifier.
  const std::string verifier(43, 'v');
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The view is given its length because the digest is raw bytes and may contain a zero.
  const std::string challenge = Base64RawURLEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  ASSERT_EQ(post("/api/auth/desktop/magic", {{"email", "bo@example.test"}, {"code_challenge", challenge}}).status, 200);

  std::vector<json> mails;
  // The program is still running here, so the mail's line must be in the file by the time the
  // reply to the request has arrived.
  std::ifstream in(dir().Join("events.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (auto j = json::parse(line); j["event"] == "mail") mails.push_back(j);
  }
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["to"], "bo@example.test");
  const std::string link = mails[0]["link"], prefix = "holvane://auth?code=";
  // Checked first, since cutting the prefix off a different link would give a wrong code or throw.
  ASSERT_TRUE(link.starts_with(prefix)) << link;
  auto exchanged =
      post("/api/auth/desktop/exchange", {{"code", link.substr(prefix.size())}, {"code_verifier", verifier}});
  EXPECT_EQ(exchanged.status, 200) << exchanged.body;

  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0);
}

TEST_F(StandInProgram, ServesTheUpdateFolderAtItsPace) {
  TempDir root("hv-updates");
  std::string package;
  // The numbers vary along the package, so a lost, repeated or swapped piece would change the
  // body. It ends a few bytes past 300000: four pieces of 65536 hold 262144, so a fifth is needed,
  // and four pauses of 25 ms make 100 ms.
  for (int i = 0; package.size() < 300000; i++) package += std::to_string(i * 7919) + ",";
  std::ofstream(root.Join("pkg.tar.gz"), std::ios::binary) << package;
  // The folder and the link exist only to be refused at the end of the test.
  std::filesystem::create_directory(root.Join("sub"));
  std::filesystem::create_symlink(root.Join("pkg.tar.gz"), root.Join("link.tar.gz"));
  // The scripted 503 is limited to one use, so the second download reaches the real file.
  auto program = start(R"({"updates": {"root": ")" + root.Path() + R"(", "pace_bytes": 65536, "pace_ms": 25},
                           "replies": [{"server": "updates", "path": "/downloads/{file}", "status": 503,
                                        "body": {"error": "busy"}, "times": 1}]})");
  ASSERT_TRUE(program->WaitForLines(1)) << program->Output();
  std::string base = json::parse(program->StdoutLines()[0])["update_url"];
  EXPECT_THAT(base, ::testing::MatchesRegex("https://127\\.0\\.0\\.1:[0-9]+/downloads"));

  httpclient::Client client;
  auto get = [&](const std::string& name) {
    auto req = httpclient::NewRequest("GET", base + "/" + name);
    auto reply = client.Do(Context::Background(), *req, 1 << 20);
    EXPECT_TRUE(reply) << reply.error().Text();
    return reply ? *reply : httpclient::Reply{};
  };
  // The scripted reply comes first.
  EXPECT_EQ(get("pkg.tar.gz").status, 503);

  // Only a lower bound is checked, on a clock that is never set back: a slow machine can lengthen
  // the download but not fail the test.
  auto started = std::chrono::steady_clock::now();
  auto whole = get("pkg.tar.gz");
  // Five pieces, four pauses between them.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.Get("Content-Type"), "application/gzip");
  EXPECT_EQ(whole.body, package);

  // A file written after the start is served as it is now.
  std::ofstream(root.Join("latest.json")) << R"({"version":"1.0.0"})";
  auto manifest = get("latest.json");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(manifest.body, R"({"version":"1.0.0"})");

  // Only the folder's own plain files.
  for (const std::string name : {"missing.tar.gz", "sub", "link.tar.gz", "..", "%2e%2e"}) {
    SCOPED_TRACE(name);
    // The link points to a package that was served above, and it is still refused, so being a link
    // is reason enough. %2e%2e is the escaped form of two dots, which must not lead out of the
    // folder either.
    EXPECT_EQ(get(name).status, 404);
  }
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0);
}

// No ready line is awaited, as the program ends by itself. Standard error is read after the exit,
// when it is complete.
TEST_F(StandInProgram, ABadScriptExitsWithStatusTwo) {
  auto program = start(R"({"networks": 5})");
  EXPECT_EQ(program->Wait(), 2);
  EXPECT_THAT(program->Stderr(), HasSubstr("networks: want an array, got number"));
}

}  // namespace
}  // namespace holvane::testsupport
