// Sign-in and sign-out through the real program against the stand-in
// control plane (real PKCE), the stand-in service API and a scripted
// stand-in daemon: what each line answers, what the servers and the daemon
// receive, and what is left in the store, the files and the state
// directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/json_reader.h"
#include "base/private_file.h"
#include "holvane-desktop-bridge/auth_methods.h"
#include "holvane-desktop-bridge/credential_file.h"
#include "holvane-desktop-bridge/credential_resilient.h"
#include "holvane-desktop-bridge/credential_vault.h"
#include "holvane-desktop-bridge/handle.h"
#include "holvane-desktop-bridge/pkce.h"
#include "holvane-desktop-bridge/testing.h"
#include "holvane-desktop-bridge/tokens.h"
#include "holvane/v1/daemon.pb.h"
#include "ipc/key.h"
#include "testsupport/control_plane.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/http_server.h"
#include "testsupport/json_replies.h"
#include "testsupport/scoped_env.h"
#include "testsupport/secret_service.h"
#include "testsupport/service_api.h"
#include "testsupport/temp_dir.h"

namespace holvane::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ControlPlane;
using testsupport::FakeDaemon;
using testsupport::FileMode;
using testsupport::HttpServer;
using testsupport::JsonError;
using testsupport::JsonReply;
using testsupport::Reply;
using testsupport::ServiceAPI;
using DaemonReply = FakeDaemon::Reply;

// The host's name, which the bridge is expected to send as the device's name. The buffer starts as
// zeros and its last byte is kept from gethostname, so a name cut to fit still ends in a zero.
std::string hostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The id can be the same for every request, since the answers are read one at a time; resultLine
// and errorLine expect this "1".
std::string requestLine(const std::string& method, const json& params = json::object()) {
  return json{{"id", "1"}, {"method", method}, {"params", params}}.dump();
}

// The answer lines the tests expect.
std::string resultLine(const std::string& result) { return R"({"id":"1","result":)" + result + "}"; }
// The text is put in without escaping, so it must have no double quotes or backslashes. Whole
// lines are compared, so the members inside an expected result have to stand sorted by key, as
// nlohmann's json writes them.
std::string errorLine(const std::string& error) { return R"({"id":"1","error":")" + error + "\"}"; }

// What auth.status answers for the stand-in's default user.
const std::string kSignedIn =
    resultLine(R"({"authenticated":true,"profile":{"user":{"display_name":"Test User","id":"user-1"}}})");
// The whole result for somebody signed out: there is no "profile" member, not even an empty one.
const std::string kSignedOut = resultLine(R"({"authenticated":false})");

// The challenge of auth.begin's links, after checking that both carry it.
std::string challengeOf(const json& links) {
  std::string google = links.value("google_url", "");
  // The text searched for is 16 characters long, from "?" to "=", so the challenge starts at at +
  // 16. It runs to the end of the link, which means that no other parameter may follow it.
  size_t at = google.find("?code_challenge=");
  if (at == std::string::npos) return "";
  std::string challenge = google.substr(at + 16);
  // The GitHub link is rebuilt from the Google one: the part before "/oauth/" is kept and
  // "/oauth/github" with the same challenge added. Both links therefore belong to the one stored
  // verifier, whichever the user opens.
  EXPECT_EQ(links.value("github_url", ""),
            google.substr(0, google.find("/oauth/")) + "/oauth/github?code_challenge=" + challenge);
  return challenge;
}

// One computer and the servers it signs in at: the stand-in control plane
// and service API, the program's private home, and a stand-in daemon once
// a test starts one.
class World {
 public:
  World() = default;

  HttpServer controlServer, serviceServer;
  ControlPlane control{controlServer};
  ServiceAPI service{serviceServer, control};
  // The control URL as configured with a trailing "/", which links and
  // calls leave out.
  testing::BridgeRun run{controlServer.URL() + "/", serviceServer.URL()};
  std::unique_ptr<FakeDaemon> daemon;

  // The daemon where the program looks for it.
  FakeDaemon& StartDaemon() {
    // The key is made in the file the program reads, so that both sides hold the same one. A test
    // that wants the daemon stopped just doesn't call StartDaemon, and the socket has nobody
    // behind it.
    auto key = ipc::LoadOrCreateKey(run.IPCKeyFile());
    EXPECT_TRUE(key) << key.error().Text();
    // A function that returns a reference cannot use ASSERT, so after a failed key the daemon is
    // still built, with an empty key, and the failure is already on record.
    daemon = std::make_unique<FakeDaemon>(run.DaemonSocket(), key.value_or(ipc::IPCKey{}));
    EXPECT_TRUE(daemon->Started());
    return *daemon;
  }

  // One request through a new run of the program: its answer line.
  std::string Line(const std::string& method, const json& params = json::object()) const {
    // As each call is a new process, a later one knows only what an earlier one left in the store,
    // in the state directory, at the servers or with the daemon.
    return run.Once(requestLine(method, params));
  }
  // For tests that need a value out of the answer; those that compare the whole answer use Line. A
  // failed call gives null, on which challengeOf throws, so the test does not go on without a
  // challenge.
  json Result(const std::string& method, const json& params = json::object()) const {
    std::string line = Line(method, params);
    auto v = ParseJson(line);
    EXPECT_TRUE(v && v->contains("result")) << method << ": " << line;
    return v ? v->value("result", json()) : json();
  }
  // auth.begin's challenge.
  std::string Begin() const { return challengeOf(Result("auth.begin")); }

  // "METHOD target" of every request at the control plane, in order.
  std::vector<std::string> ControlRequests() const {
    // Kept as plain strings so that a test can compare the whole sequence at once; a request too
    // many or in the wrong place then fails it too.
    std::vector<std::string> out;
    for (const auto& r : controlServer.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Without a daemon the list is empty, so the tables can compare it in the same way whether a
  // case starts one or not.
  std::vector<std::string> RPCs() const {
    std::vector<std::string> out;
    if (daemon) {
      for (const auto& c : daemon->Calls()) out.push_back(c.method);
    }
    return out;
  }
};

// Holds no World of its own: the tests build theirs, and the tables that need it build a fresh one
// for each case, so that no tokens, scripts or recorded requests carry over.
class SignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::PrepareProcess(); }
};

// auth.begin twice, then the code exchange: only the newest verifier is
// sent, so only a code minted for the newest challenge is taken. `call`
// runs one request line on a new bridge, each a restart; `stored` reads
// the verifier the store holds.
void newestSignInWins(World& w, const std::function<std::string(const std::string&)>& call,
                      const std::function<std::optional<std::string>()>& stored) {
  // One auth.begin, giving its challenge, or "" when the answer cannot be read, which the length
  // check below then catches.
  auto begin = [&] {
    auto v = ParseJson(call(requestLine("auth.begin")));
    return v ? challengeOf(v->value("result", json())) : "";
  };
  // The two initialisers run from left to right, so first is the older sign-in and second the
  // newest.
  std::string first = begin(), second = begin();
  // A SHA-256 hash has 32 bytes, which make 43 characters in base64url without padding.
  ASSERT_EQ(second.size(), 43u);
  ASSERT_NE(first, second);
  auto verifier = stored();
  ASSERT_TRUE(verifier);
  // The store has one verifier, and hashing it gives the second challenge: the second auth.begin
  // replaced the verifier of the first.
  EXPECT_EQ(pkceChallenge(*verifier), second);

  // Both codes are real and unused; they differ in the challenge they are bound to. The refusal of
  // the stale one thus comes from the verifier and not from an unknown code.
  std::string stale = w.control.IssueLoginCode(first), fresh = w.control.IssueLoginCode(second);
  EXPECT_EQ(call(requestLine("auth.exchange", {{"code", stale}})), errorLine("code verifier does not match"));
  // A refused exchange must leave the verifier in place, or the fresh code on the next line could
  // not be traded any more.
  EXPECT_EQ(stored(), verifier);
  EXPECT_EQ(call(requestLine("auth.exchange", {{"code", fresh}})),
            resultLine(R"({"authenticated":true,"device_enrolled":true,"user_id":"user-1"})"));
  // A successful exchange uses the verifier up, so it is removed from the store.
  EXPECT_EQ(stored(), std::nullopt);

  auto exchanges = w.controlServer.RequestsTo("POST", "/api/auth/desktop/exchange");
  ASSERT_EQ(exchanges.size(), 2u);
  // Both exchanges, the refused one included, sent the same newest verifier, and neither had a
  // bearer, as nobody is signed in yet.
  for (const auto& e : exchanges) {
    EXPECT_EQ(e.Header("Authorization"), "");
    EXPECT_EQ(json::parse(e.body).value("code_verifier", ""), *verifier);
  }
}

TEST_F(SignIn, TheNewestVerifierWinsAcrossRestartsInFiles) {
  World w;
  // This sign-in is replaced in its turn by the two that newestSignInWins begins, over the same
  // store, so its challenge is used just for the comparison of the links.
  json links = w.Result("auth.begin");
  std::string challenge = challengeOf(links);
  EXPECT_EQ(links,
            (json{{"github_url", w.control.URL() + "/api/auth/desktop/oauth/github?code_challenge=" + challenge},
                  {"google_url", w.control.URL() + "/api/auth/desktop/oauth/google?code_challenge=" + challenge}}));
  EXPECT_TRUE(w.controlServer.Requests().empty());  // the links are made here

  newestSignInWins(
      w, [&](const std::string& line) { return w.run.Once(line); }, [&] { return w.run.Stored(kVerifierAccount); });
}

TEST_F(SignIn, TheNewestVerifierWinsAcrossRestartsInTheVault) {
  // The vault needs programs that a machine may lack; the test is then skipped and not failed.
  if (auto missing = testsupport::SecretServiceSession::MissingPrograms(); !missing.empty()) {
    GTEST_SKIP() << "needs " << missing.front() << " (scripts/setup.sh installs it)";
  }
  World w;
  testsupport::TempDir tmp("hvsv");
  fs::create_directories(tmp.Join("session"));
  testsupport::SecretServiceSession session(tmp.Join("session"));
  ASSERT_TRUE(session.Ready()) << session.Error();
  testsupport::ScopedEnv env;
  // Here the bridges run inside the test's process, so its own environment has to lead the vault's
  // client to the private session bus and away from the user's real one.
  env.Set("DBUS_SESSION_BUS_ADDRESS", session.BusAddress());
  env.Set("DISPLAY", nullptr);

  // Bridges in this process, each with a store of its own over the same
  // vault and files, as a restarted program has; its vault patient, so that
  // a loaded machine does not make it fall back to the files.
  std::string state = tmp.Join("state");
  // Does what World::Line does, but with a Bridge object in place of a process. The object and its
  // store are dropped after each line, so the next call can find the verifier only in what was
  // saved.
  auto call = [&](const std::string& line) {
    auto b = NewBridge();
    b->controlURL = w.control.URL();
    b->serviceURL = w.service.URL();
    b->stateDir = state;
    // Nothing listens at this path, so the exchange goes on as with a stopped daemon and the
    // bridge enrols the device itself.
    b->socketPath = tmp.Join("daemon.sock");
    b->credentials = std::make_shared<ResilientCredentialStore>(
        std::make_unique<OSCredentialStore>(60s), std::make_unique<FileCredentialStore>(state + "/credentials"));
    std::string out = FormatResponse(handle(*b, ParseRequest(line).value()));
    // Drops the line end that FormatResponse adds, so that the text compares equal to the lines
    // resultLine and errorLine build.
    out.pop_back();
    return out;
  };
  // A second view of the fallback directory the bridges use, to look into it from outside.
  FileCredentialStore files(state + "/credentials");
  auto stored = [&]() -> std::optional<std::string> {
    // Checked at every read of the verifier: had a bridge fallen back to the files, the verifier
    // would turn up here and the test would not be about the vault at all.
    EXPECT_FALSE(files.Get(kCredentialService, kVerifierAccount));
    return session.Lookup({"service", std::string(kCredentialService), "account", std::string(kVerifierAccount)});
  };
  newestSignInWins(w, call, stored);
}

TEST_F(SignIn, MagicLink) {
  World w;
  // Before any auth.begin there is no challenge to send.
  EXPECT_EQ(w.Line("auth.magic", {{"email", "ann@example.com"}}), errorLine("start login again"));
  // From here on a verifier is stored, so the cases below get past "start login again". They share
  // this World and this one challenge.
  std::string challenge = w.Begin();

  struct Case {
    const char* name;
    json params;
    std::optional<Reply> reply;  // none: the stand-in's own answer
    std::string want;
    bool sends = true;  // whether the control plane is asked
  };
  // The spaces around the address are there to be trimmed; the body checked at the end has it
  // without them.
  const json ann = {{"email", " ann@example.com "}};
  auto body = [](const std::string& text) { return Reply::Json(200, text); };
  // Both numbers must be written as positive whole numbers that fit 64 bits: 3.0 and 3e0 are
  // refused although they equal 3, and 9223372036854775808 is 2^63, one more than a signed 64-bit
  // number holds. The answer's "sent" is the bridge's own: in "other members" the server says
  // false and the bridge still answers true, dropping the unknown "x". A refusal without a
  // readable text is reported by the HTTP status's name.
  const Case cases[] = {
      {"no e-mail", json::object(), std::nullopt, errorLine("email required"), false},
      {"a blank e-mail", {{"email", " \t"}}, std::nullopt, errorLine("email required"), false},
      {"an e-mail that is not a text", {{"email", 5}}, std::nullopt, errorLine("email required"), false},
      {"sent", ann, std::nullopt, resultLine(R"({"expires_in":900,"retry_after":60,"sent":true})")},
      {"other members", ann, body(R"({"retry_after":1,"sent":false,"expires_in":1,"x":[]})"),
       resultLine(R"({"expires_in":1,"retry_after":1,"sent":true})")},
      {"expires_in 0", ann, body(R"({"expires_in":0,"retry_after":60})"), errorLine("invalid login response")},
      {"retry_after as a text", ann, body(R"({"expires_in":900,"retry_after":"60"})"),
       errorLine("invalid login response")},
      {"a fraction part", ann, body(R"({"expires_in":3.0,"retry_after":60})"), errorLine("invalid login response")},
      {"an exponent", ann, body(R"({"expires_in":900,"retry_after":3e0})"), errorLine("invalid login response")},
      {"negative", ann, body(R"({"expires_in":-900,"retry_after":60})"), errorLine("invalid login response")},
      {"beyond 64 bits", ann, body(R"({"expires_in":9223372036854775808,"retry_after":60})"),
       errorLine("invalid login response")},
      {"no retry_after", ann, body(R"({"expires_in":900})"), errorLine("invalid login response")},
      {"not an object", ann, body("[900,60]"), errorLine("invalid login response")},
      {"not JSON", ann, body("sent"), errorLine("invalid login response")},
      {"empty", ann, body(""), errorLine("invalid login response")},
      {"refused", ann, JsonError(429, "wait a minute"), errorLine("wait a minute")},
      {"refused without a text", ann, Reply::Html(502, "<h1>oops</h1>"), errorLine("Bad Gateway")},
  };
  for (const auto& c : cases) {
    size_t before = w.controlServer.Requests().size();
    // The reply is scripted for a single request, so it cannot leak into the next case. That holds
    // because the cases that send nothing script nothing; a reply left unused would be waiting for
    // a later one.
    if (c.reply) w.controlServer.ScriptOnce("POST", "/api/auth/desktop/magic", *c.reply);
    EXPECT_EQ(w.Line("auth.magic", c.params), c.want) << c.name;
    EXPECT_EQ(w.controlServer.Requests().size() - before, c.sends ? 1u : 0u) << c.name;
  }
  // The one the stand-in answered itself: the trimmed address, the stored
  // verifier's challenge, no bearer.
  auto links = w.control.MagicLinks();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].email, "ann@example.com");
  EXPECT_EQ(links[0].codeChallenge, challenge);
  auto sent = w.controlServer.RequestsTo("POST", "/api/auth/desktop/magic");
  // The first request is the one of "sent": neither the call before auth.begin nor the three cases
  // with an unusable e-mail reached the control plane.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].body, R"({"code_challenge":")" + challenge + R"(","email":"ann@example.com"})");
  EXPECT_EQ(sent[0].Header("Authorization"), "");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  // auth.magic keeps the verifier for the code the link will carry.
  EXPECT_TRUE(w.run.Stored(kVerifierAccount));
  // The mailed link, handed to the application, signs in with it.
  const std::string prefix = "holvane://auth?code=";
  // rfind with position 0 can match only at the start, so the result 0 means that the link begins
  // with the prefix.
  ASSERT_EQ(links[0].link.rfind(prefix, 0), 0u) << links[0].link;
  // The code in the link is bound to the challenge that auth.magic sent, so it is accepted only if
  // the stored verifier is still the one of auth.begin.
  EXPECT_EQ(w.Line("auth.exchange", {{"code", links[0].link.substr(prefix.size())}}),
            resultLine(R"({"authenticated":true,"device_enrolled":true,"user_id":"user-1"})"));
}

// With the daemon stopped the bridge enrols the device itself: the key and
// the device token in the state directory, owner-only, the token also in
// the store.
TEST_F(SignIn, ExchangeEnrolsHereWhileTheDaemonIsStopped) {
  World w;
  std::string code = w.control.IssueLoginCode(w.Begin());
  EXPECT_EQ(w.Line("auth.exchange", {{"code", code}}),
            resultLine(R"({"authenticated":true,"device_enrolled":true,"user_id":"user-1"})"));

  auto access = w.run.Stored(kAccessTokenAccount);
  ASSERT_TRUE(access);
  auto enrolments = w.controlServer.RequestsTo("POST", "/api/devices/enroll");
  ASSERT_EQ(enrolments.size(), 1u);
  // The enrolment is made with the access token the exchange has just brought: the token has to be
  // there before the device can be enrolled.
  EXPECT_EQ(enrolments[0].Header("Authorization"), "Bearer " + *access);
  EXPECT_EQ(json::parse(enrolments[0].body).value("name", ""), hostName());

  auto devices = w.control.Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].userId, ControlPlane::kUserID);
  EXPECT_EQ(devices[0].name, hostName());
  EXPECT_EQ(w.run.Stored(kDeviceTokenAccount), devices[0].deviceToken);
  fs::path state = w.run.StateDir();
  // The file has a line end after the token and the store has not, which is why the two
  // expectations differ by "\n".
  EXPECT_EQ(ReadWholeFile(state / "device.token").value_or(""), devices[0].deviceToken + "\n");
  EXPECT_EQ(FileMode(state / "device.token"), 0600u);
  EXPECT_EQ(FileMode(state / "wg.key"), 0600u);
  // The sign-in is complete, so its verifier is gone; a second exchange would need a new
  // auth.begin.
  EXPECT_FALSE(w.run.Stored(kVerifierAccount));

  // Signed in: the stored token serves the account.
  EXPECT_EQ(w.Line("auth.status"), kSignedIn);
}

TEST_F(SignIn, ARefusedEnrolmentStillSignsIn) {
  World w;
  std::string code = w.control.IssueLoginCode(w.Begin());
  // Scripted for good and not for one request, so an enrolment tried again would be refused as
  // well.
  w.controlServer.Script("POST", "/api/devices/enroll", JsonError(403, "device limit reached"));
  EXPECT_EQ(w.Line("auth.exchange", {{"code", code}}),
            resultLine(R"({"authenticated":true,"device_enrolled":false,"user_id":"user-1"})"));
  // The access token is kept although the enrolment failed. The device token is absent from both
  // of its places, so no later run can mistake this computer for an enrolled one.
  EXPECT_TRUE(w.run.Stored(kAccessTokenAccount));
  EXPECT_FALSE(w.run.Stored(kDeviceTokenAccount));
  EXPECT_FALSE(fs::exists(fs::path(w.run.StateDir()) / "device.token"));
  // The access token alone is enough to be signed in; without a device token there is just nothing
  // to renew it with.
  EXPECT_EQ(w.Line("auth.status"), kSignedIn);
}

TEST_F(SignIn, ExchangeFailures) {
  World w;
  // Without a stored verifier the exchange cannot succeed, so it is refused here, before any
  // request is made.
  EXPECT_EQ(w.Line("auth.exchange", {{"code", "c"}}), errorLine("login session expired"));
  EXPECT_TRUE(w.controlServer.Requests().empty());
  w.Begin();
  // Kept to compare with after each failure; all the cases below try the same open sign-in again.
  auto verifier = w.run.Stored(kVerifierAccount).value_or("");

  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: the stand-in's own answer
    std::string want;
  };
  auto body = [](const std::string& text) { return Reply::Json(200, text); };
  const Case cases[] = {
      {"an unknown code", std::nullopt, errorLine("invalid or expired code")},
      {"no token", body(R"({"user_id":"user-1"})"), errorLine("invalid login response")},
      {"an empty token", body(R"({"token":"","user_id":"user-1"})"), errorLine("invalid login response")},
      {"a token that is not a text", body(R"({"token":7,"user_id":"user-1"})"), errorLine("invalid login response")},
      {"a user id that is not a text", body(R"({"token":"t","user_id":7})"), errorLine("invalid login response")},
      {"not JSON", body("token"), errorLine("invalid login response")},
      {"service down", Reply::Html(503, ""), errorLine("Service Unavailable")},
  };
  for (const auto& c : cases) {
    if (c.reply) w.controlServer.ScriptOnce("POST", "/api/auth/desktop/exchange", *c.reply);
    EXPECT_EQ(w.Line("auth.exchange", {{"code", " c1 "}}), c.want) << c.name;
    // A failed exchange keeps the sign-in open.
    EXPECT_EQ(w.run.Stored(kVerifierAccount), verifier) << c.name;
    // In the case with a good token and a bad user id the token must not be stored either: the
    // whole answer is checked before anything is kept.
    EXPECT_FALSE(w.run.Stored(kAccessTokenAccount)) << c.name;
  }
  // The code trimmed, an empty one sent as it is.
  EXPECT_EQ(w.Line("auth.exchange"), errorLine("invalid or expired code"));
  auto sent = w.controlServer.RequestsTo("POST", "/api/auth/desktop/exchange");
  // Seven cases and the call without a code make eight requests. The very first call of the test,
  // made before auth.begin, is not among them.
  ASSERT_EQ(sent.size(), std::size(cases) + 1);
  EXPECT_EQ(sent.front().body, R"({"code":"c1","code_verifier":")" + verifier + R"("})");
  EXPECT_EQ(sent.back().body, R"({"code":"","code_verifier":")" + verifier + R"("})");
  EXPECT_TRUE(w.controlServer.RequestsTo("POST", "/api/devices/enroll").empty());
}

// With the daemon running, it enrols the device; the bridge then copies the
// device token that enrolment left in the shared state directory.
TEST_F(SignIn, ExchangeEnrolsThroughARunningDaemon) {
  // What the daemon answers, what it left on disk, and what the bridge makes of both: its
  // "device_enrolled" and the device token it copies.
  struct Case {
    const char* name;
    DaemonReply enrolment;
    std::string file;  // device.token as the daemon left it; "" for none
    std::string enrolled;
    std::optional<std::string> stored;  // the device token in the store
  };
  // The token is copied when the daemon reports success and the file holds one that starts with
  // "hv_" once trimmed: " hv_from-daemon \n" is stored as "hv_from-daemon". With "xx_token" the
  // device still counts as enrolled, but nothing is copied. After a refusal or a failed call the
  // "hv_old" on disk is left alone, since it does not come from this enrolment.
  const Case cases[] = {
      {"enrolled", DaemonReply::Of<v1::EnrollDeviceResponse>("result { ok: true } profile { enrolled: true }"),
       " hv_from-daemon \n", "true", "hv_from-daemon"},
      {"enrolled, a token on disk without the prefix", DaemonReply::Of<v1::EnrollDeviceResponse>("result { ok: true }"),
       "xx_token\n", "true", std::nullopt},
      {"refused", DaemonReply::Of<v1::EnrollDeviceResponse>(R"(result { error_message: "enroll device: no" })"),
       "hv_old\n", "false", std::nullopt},
      {"failed", DaemonReply::Status(grpc::StatusCode::UNAVAILABLE, "shutting down"), "hv_old\n", "false",
       std::nullopt},
  };
  for (const auto& c : cases) {
    World w;
    FakeDaemon& daemon = w.StartDaemon();
    daemon.Script("EnrollDevice", c.enrolment);
    // The fake daemon does not write the file itself, so it is put there beforehand, as the real
    // one would have left it by the time it answers.
    w.run.WriteDeviceTokenFile(c.file);
    std::string code = w.control.IssueLoginCode(w.Begin());
    EXPECT_EQ(w.Line("auth.exchange", {{"code", code}}),
              resultLine(R"({"authenticated":true,"device_enrolled":)" + c.enrolled + R"(,"user_id":"user-1"})"))
        << c.name;

    auto calls = daemon.Calls();
    // The exchange makes a single call to the daemon, the enrolment; the cast below relies on
    // that, as it does not check the message's type.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    const auto& req = static_cast<const v1::EnrollDeviceRequest&>(*calls[0].request);
    // "-" stands in for a missing token, so that an empty token in the request cannot equal a
    // store with nothing in it.
    EXPECT_EQ(req.access_token(), w.run.Stored(kAccessTokenAccount).value_or("-")) << c.name;
    EXPECT_EQ(req.user_id(), ControlPlane::kUserID) << c.name;
    EXPECT_EQ(req.device_name(), hostName()) << c.name;
    // The daemon's answer stands: the bridge never enrols on its own too.
    EXPECT_TRUE(w.controlServer.RequestsTo("POST", "/api/devices/enroll").empty()) << c.name;
    EXPECT_EQ(w.run.Stored(kDeviceTokenAccount), c.stored) << c.name;
  }
}

// Runs auth.status once for each way of being signed in, half signed in or signed out, and checks
// the answer together with the exact requests and calls that led to it.
TEST_F(SignIn, Status) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    std::string want;
    // The full sequence in order, so a case also shows what was not asked: an empty list means
    // that the control plane heard nothing.
    std::vector<std::string> requests;  // at the control plane
    std::vector<std::string> rpcs;
    std::function<void(World&)> check = nullptr;
  };
  const std::string me = "GET /api/me", trade = "POST /api/auth/device";
  // Reporting itself enrolled keeps auth.status from enrolling this daemon, so the calls of a case
  // end with GetLocalProfile.
  auto enrolledDaemon = [](World& w) -> FakeDaemon& {
    FakeDaemon& d = w.StartDaemon();
    d.Script("GetLocalProfile", DaemonReply::Of<v1::GetLocalProfileResponse>("profile { enrolled: true }"));
    return d;
  };
  // An enrolled daemon whose session's token the control plane takes.
  auto daemonWithASession = [&](World& w) {
    // The control plane has to know the token as well, or the profile request that follows
    // RefreshSession would be refused.
    w.control.AddUserToken("daemon-session-token");
    enrolledDaemon(w).Script("RefreshSession", DaemonReply::Of<v1::RefreshSessionResponse>(
                                                   R"(access_token: "daemon-session-token" user_id: "user-1")"));
  };
  auto deviceOf = [](World& w) { return w.control.AddDevice(ControlPlane::kUserID, "key-pc", "pc").deviceToken; };
  // The cases follow one path. A stored access token is tried on /api/me; if it is missing or
  // expired, the device token is traded for a new one; if there is none or it is refused, the
  // daemon is asked with RefreshSession. When that gives nothing either, the answer is signed out.
  // Other failures end the path with their own text. Once the profile is there, a running daemon
  // is asked whether it is enrolled and, if not, is enrolled for that user.
  const Case cases[] = {
      {"the stored token",
       [](World& w) { w.run.Put(kAccessTokenAccount, ControlPlane::kUserToken); },
       kSignedIn,
       {me},
       {}},
      {"the stored token refused with 403",
       [](World& w) {
         w.run.Put(kAccessTokenAccount, ControlPlane::kUserToken);
         // A 403 is not taken for an expired token: its text is the answer, and no renewal
         // follows.
         w.controlServer.Script("GET", "/api/me", JsonError(403, "account suspended"));
       },
       errorLine("account suspended"),
       {me},
       {}},
      {"the stored token expired: the device token is traded",
       [&](World& w) {
         w.run.Put(kAccessTokenAccount, "expired-token");
         // This device token is known to the control plane, so the trade succeeds and the profile
         // is asked for a second time with the new token.
         w.run.Put(kDeviceTokenAccount, deviceOf(w));
       },
       kSignedIn,
       {me, trade, me},
       {},
       [](World& w) {
         auto tokens = w.control.AccessTokens();
         // The trade made one access token, and that one has replaced the expired one in the
         // store, so the next run need not trade again.
         ASSERT_EQ(tokens.size(), 1u);
         EXPECT_EQ(w.run.Stored(kAccessTokenAccount), tokens[0].token);
       }},
      {"a device token only on disk is traded and kept",
       [&](World& w) { w.run.WriteDeviceTokenFile(" " + deviceOf(w) + "\n"); },
       kSignedIn,
       {trade, me},
       {},
       [](World& w) { EXPECT_EQ(w.run.Stored(kDeviceTokenAccount), w.control.Devices().at(0).deviceToken); }},
      {"expired, no device token: the daemon's session",
       [&](World& w) {
         w.run.Put(kAccessTokenAccount, "expired-token");
         daemonWithASession(w);
       },
       kSignedIn,
       {me, me},
       {"RefreshSession", "GetLocalProfile"},
       [](World& w) { EXPECT_EQ(w.run.Stored(kAccessTokenAccount), "daemon-session-token"); }},
      {"the device token refused: the daemon's session",
       [&](World& w) {
         // It has the right prefix and so is sent, but no device has it: the trade is refused and
         // the daemon is asked next.
         w.run.Put(kDeviceTokenAccount, "hv_revoked");
         daemonWithASession(w);
       },
       kSignedIn,
       {trade, me},
       {"RefreshSession", "GetLocalProfile"}},
      {"never signed in, the daemon not enrolled",
       [](World& w) {
         // An unauthenticated answer from the daemon means that it has no session to give, which
         // counts as signed out and not as an error.
         w.StartDaemon().Script("RefreshSession",
                                DaemonReply::Status(grpc::StatusCode::UNAUTHENTICATED, "device is not enrolled"));
       },
       kSignedOut,
       {},
       {"RefreshSession"}},
      {"never signed in, the daemon stopped", [](World&) {}, kSignedOut, {}, {}},
      {"a device token without the prefix is never sent",
       [](World& w) { w.run.WriteDeviceTokenFile("xx_not-a-device-token\n"); },
       kSignedOut,
       {},
       {}},
      {"the device token revoked, the daemon stopped",
       [](World& w) { w.run.Put(kDeviceTokenAccount, "hv_revoked"); },
       kSignedOut,
       {trade},
       {}},
      {"the trade fails otherwise",
       [](World& w) {
         w.run.Put(kDeviceTokenAccount, "hv_x");
         // A server error says nothing about the device token, so it is reported; answering signed
         // out here would be wrong for a user whose token may still be good.
         w.controlServer.Script("POST", "/api/auth/device", JsonError(500, "database down"));
       },
       errorLine("database down"),
       {trade},
       {}},
      {"the daemon's session is unusable",
       [](World& w) { w.StartDaemon(); },
       errorLine("daemon returned an invalid session"),
       {},
       {"RefreshSession"}},
      {"the daemon's session fails otherwise",
       [](World& w) {
         // Unlike the unauthenticated answer above, this leaves open whether there is a session,
         // so the gRPC error is passed on.
         w.StartDaemon().Script("RefreshSession", DaemonReply::Status(grpc::StatusCode::UNAVAILABLE, "stopping"));
       },
       errorLine("rpc error: code = Unavailable desc = stopping"),
       {},
       {"RefreshSession"}},
      {"the traded token refused by the profile",
       [&](World& w) {
         w.run.Put(kDeviceTokenAccount, deviceOf(w));
         // The trade itself succeeds and its new token is then refused. The renewal is not tried a
         // second time, which keeps a server that refuses everything from causing a loop.
         w.controlServer.Script("GET", "/api/me", JsonError(401, "token not yet valid"));
       },
       errorLine("token not yet valid"),
       {trade, me},
       {}},
      {"a daemon not enrolled is enrolled for the profile's user",
       [](World& w) {
         w.run.Put(kAccessTokenAccount, ControlPlane::kUserToken);
         // An unscripted daemon reports that it is not enrolled, which leads to the EnrollDevice
         // call.
         w.StartDaemon();
       },
       kSignedIn,
       {me},
       {"GetLocalProfile", "EnrollDevice"},
       [](World& w) {
         // Call 0 is GetLocalProfile and call 1 the enrolment, as the list of calls compared
         // before this check has established.
         const auto& req = static_cast<const v1::EnrollDeviceRequest&>(*w.daemon->Calls().at(1).request);
         EXPECT_EQ(req.access_token(), ControlPlane::kUserToken);
         EXPECT_EQ(req.user_id(), ControlPlane::kUserID);
         EXPECT_EQ(req.device_name(), hostName());
       }},
      {"an enrolment refused by the daemon is ignored",
       [](World& w) {
         w.run.Put(kAccessTokenAccount, ControlPlane::kUserToken);
         // The enrolment is extra work on the side: the user is signed in by the profile, so its
         // failure does not change the answer.
         w.StartDaemon().Script("EnrollDevice", DaemonReply::Status(grpc::StatusCode::INTERNAL, "no"));
       },
       kSignedIn,
       {me},
       {"GetLocalProfile", "EnrollDevice"}},
      {"a profile without a user id enrols nothing",
       [](World& w) {
         w.run.Put(kAccessTokenAccount, ControlPlane::kUserToken);
         w.controlServer.Script("GET", "/api/me", Reply::Json(200, R"({"user":{"id":""}})"));
         // The daemon runs and would take calls, so the empty list of calls shows that the empty
         // user id is what held the enrolment back.
         w.StartDaemon();
       },
       resultLine(R"({"authenticated":true,"profile":{"user":{"id":""}}})"),
       {me},
       {}},
      {"a profile that is not an object is passed on",
       [](World& w) {
         w.run.Put(kAccessTokenAccount, ControlPlane::kUserToken);
         // The characters "<&>" must come through as they are, without being escaped on the way.
         // An array has no user id, so nothing is enrolled here either.
         w.controlServer.Script("GET", "/api/me", Reply::Json(200, R"([1,"<&>"])"));
         w.StartDaemon();
       },
       resultLine(R"({"authenticated":true,"profile":[1,"<&>"]})"),
       {me},
       {}},
      {"an empty profile",
       [](World& w) {
         w.run.Put(kAccessTokenAccount, ControlPlane::kUserToken);
         // An empty body is not taken for an empty profile. The expected error is the JSON
         // library's own text, so it may change with the library.
         w.controlServer.Script("GET", "/api/me", Reply::Json(200, ""));
       },
       errorLine("parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
                 "expected '[', '{', or a literal"),
       {me},
       {}},
  };
  for (const auto& c : cases) {
    World w;
    // The case sets up its World before the program runs, and its check comes after the
    // comparisons, when the recorded calls it indexes are known to be there in number.
    c.arrange(w);
    EXPECT_EQ(w.Line("auth.status"), c.want) << c.name;
    EXPECT_EQ(w.ControlRequests(), c.requests) << c.name;
    EXPECT_EQ(w.RPCs(), c.rpcs) << c.name;
    if (c.check) c.check(w);
  }
}

// Sign-out over (no daemon, a daemon without a device id, a daemon with
// one) x (the revocation answered 200, 404, 500).
TEST_F(SignIn, Logout) {
  enum class Daemon { kStopped, kNoDeviceID, kDeviceID };
  // Nine combinations, each in a World of its own, since a sign-out changes the store, the files
  // and the servers' records.
  for (Daemon daemon : {Daemon::kStopped, Daemon::kNoDeviceID, Daemon::kDeviceID}) {
    for (int revocation : {200, 404, 500}) {
      std::string name = "daemon " + std::to_string(static_cast<int>(daemon)) + ", " + std::to_string(revocation);
      World w;
      w.run.Put(kAccessTokenAccount, ControlPlane::kUserToken);
      w.run.Put(kDeviceTokenAccount, "hv_mine");
      w.run.Put(kVerifierAccount, "a-sign-in-under-way");
      w.run.WriteDeviceTokenFile("hv_mine\n");
      // Scripted for every combination, also for those that do not get as far as a revocation; for
      // them the three answers must make no difference.
      w.controlServer.Script("DELETE", "/api/devices/{id}",
                             revocation == 200   ? JsonReply({{"device", {{"id", "dev-1"}}}})
                             : revocation == 404 ? JsonError(404, "device not found")
                                                 : JsonError(500, "database down"));
      if (daemon != Daemon::kStopped) {
        FakeDaemon& d = w.StartDaemon();
        if (daemon == Daemon::kDeviceID) {
          d.Script("GetLocalProfile",
                   DaemonReply::Of<v1::GetLocalProfileResponse>(R"(profile { enrolled: true device_id: "dev-1" })"));
          // The fresh token differs from the stored kUserToken, so the bearers below tell which of
          // the two a request was made with.
          d.Script("RefreshSession",
                   DaemonReply::Of<v1::RefreshSessionResponse>(R"(access_token: "fresh-token" user_id: "user-1")"));
        }
      }

      bool retires = daemon == Daemon::kDeviceID;
      // A 404 means that the device is gone already, which is what the sign-out wants, so of the
      // three answers only the 500 fails it.
      bool fails = retires && revocation == 500;
      EXPECT_EQ(w.Line("auth.logout"), fails ? errorLine("retire device: database down") : kSignedOut) << name;

      // The expected calls in order: the device id is looked up, a fresh token is fetched if there
      // is a device to retire, and the daemon unenrols last. A failed retirement stops before
      // that, so the daemon keeps the enrolment needed to try again.
      std::vector<std::string> rpcs;
      if (daemon != Daemon::kStopped) rpcs.push_back("GetLocalProfile");
      if (retires) rpcs.push_back("RefreshSession");
      if (daemon != Daemon::kStopped && !fails) rpcs.push_back("UnenrollDevice");
      EXPECT_EQ(w.RPCs(), rpcs) << name;

      // The device is retired with the daemon's fresh token.
      auto revoked = w.controlServer.RequestsTo("DELETE", "/api/devices/dev-1");
      ASSERT_EQ(revoked.size(), retires ? 1u : 0u) << name;
      if (retires) {
        EXPECT_EQ(revoked[0].Header("Authorization"), "Bearer fresh-token") << name;
      }
      // The presence went before anything else, with the token the user
      // was signed in with, also when the retirement then failed.
      auto cleared = w.serviceServer.RequestsTo("DELETE", "/api/presence");
      ASSERT_EQ(cleared.size(), 1u) << name;
      // The stored token is still the old one at this point, as RefreshSession has not replaced it
      // yet; this bearer thereby shows the order.
      EXPECT_EQ(cleared[0].Header("Authorization"), std::string("Bearer ") + ControlPlane::kUserToken) << name;

      // Everything stays after a failure; otherwise the tokens go, and a
      // sign-in under way stays.
      fs::path file = fs::path(w.run.StateDir()) / "device.token";
      if (fails) {
        // The fresh token was stored before the revocation was tried, so after the failure it
        // stands in place of the old one. With the device token and its file still there as well,
        // the user can sign out again.
        EXPECT_EQ(w.run.Stored(kAccessTokenAccount), "fresh-token") << name;
        EXPECT_EQ(w.run.Stored(kDeviceTokenAccount), "hv_mine") << name;
        EXPECT_TRUE(fs::exists(file)) << name;
      } else {
        EXPECT_FALSE(w.run.Stored(kAccessTokenAccount)) << name;
        EXPECT_FALSE(w.run.Stored(kDeviceTokenAccount)) << name;
        EXPECT_FALSE(fs::exists(file)) << name;
      }
      // Holds after a failure and after a success: the verifier belongs to a sign-in that has not
      // finished yet, not to the session being ended.
      EXPECT_EQ(w.run.Stored(kVerifierAccount), "a-sign-in-under-way") << name;
    }
  }
}

// A daemon that cannot unenrol stops the sign-out with its text, before
// any credential is cleared (the presence has gone already).
TEST_F(SignIn, LogoutStopsWhenTheDaemonCannotUnenrol) {
  World w;
  w.run.Put(kAccessTokenAccount, ControlPlane::kUserToken);
  w.run.WriteDeviceTokenFile("hv_mine\n");
  // The call itself succeeds and carries the refusal in its result, so this tests the
  // error_message and not a gRPC status.
  w.StartDaemon().Script("UnenrollDevice",
                         DaemonReply::Of<v1::UnenrollDeviceResponse>(
                             R"(result { error_message: "remove device.token: permission denied" })"));
  EXPECT_EQ(w.Line("auth.logout"), errorLine("remove device.token: permission denied"));
  // The unscripted profile has no device id, so nothing is retired and RefreshSession is not
  // called; the sign-out goes straight on to UnenrollDevice.
  EXPECT_EQ(w.RPCs(), (std::vector<std::string>{"GetLocalProfile", "UnenrollDevice"}));
  EXPECT_EQ(w.serviceServer.RequestsTo("DELETE", "/api/presence").size(), 1u);
  // Had the tokens been cleared before the daemon was asked, the user would seem signed out while
  // the daemon was still enrolled.
  EXPECT_TRUE(w.run.Stored(kAccessTokenAccount));
  EXPECT_TRUE(fs::exists(fs::path(w.run.StateDir()) / "device.token"));
}

}  // namespace
}  // namespace holvane::bridge
