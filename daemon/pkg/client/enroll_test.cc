/*
 * Exercises device enrolment from request to disk: a test calls EnrollDevice against a local
 * control plane over TLS, then compares the returned result or error text, the requests the server
 * recorded and the files left in the state folder. The fixture gives each test a fresh temporary
 * root, so wg.key and device.token are absent until enrolment or the test itself writes them. A
 * scripted reply takes the place of the control plane's own answer, which is how refusals,
 * malformed bodies and slow answers are produced. The full-disk test and the closing test also
 * call the private file writer directly.
 */
#include "client/enroll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/constants.h"
#include "base/encoding.h"
#include "base/private_file.h"
#include "testsupport/control_plane.h"
#include "testsupport/full_disk.h"
#include "testsupport/temp_dir.h"
#include "wg/keypair.h"

namespace holvane::client {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ControlPlane;
using testsupport::HttpServer;
using testsupport::Reply;
using testsupport::TestCA;

constexpr const char* kEnroll = "/api/devices/enroll";

// Member order matters here: root_ is built from tmp_, and control_ takes a reference to server_,
// so each must be declared after what it uses. On destruction the order reverses, and control_
// goes before the server it refers to.
class Enrolment : public ::testing::Test {
 protected:
  // Trust is set once for the process, before the first test, because the tests mostly pass no
  // client of their own and the one used instead must accept the server's certificate.
  static void SetUpTestSuite() { TestCA::Shared().TrustForProcess(); }

  // The path is computed but not created. Enrolment has to make both levels itself, which is what
  // lets a test check the mode of "holvane" and of its parent "state".
  void SetUp() override { stateDir_ = (root_ / "state" / "holvane").string(); }

  Result<EnrollResult> enroll(const std::string& controlURL, std::string token = ControlPlane::kUserToken,
                              std::string name = "laptop") {
    // The null client leaves the choice of HTTP client to EnrollDevice; the test of deadlines
    // passes its own instead.
    return EnrollDevice(Context::Background(), nullptr, controlURL, stateDir_, token, name);
  }
  fs::path tokenFile() const { return fs::path(stateDir_) / "device.token"; }
  fs::path keyFile() const { return fs::path(stateDir_) / "wg.key"; }
  // Keeps the nine permission bits and drops the file type, so that a folder and a file can both
  // be compared with a plain literal such as 0700 or 0600.
  static unsigned modeOf(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  testsupport::TempDir tmp_{"holvane-enrol"};
  fs::path root_ = tmp_.Path();
  std::string stateDir_;
  HttpServer server_;
  ControlPlane control_{server_};
};

TEST_F(Enrolment, PostsTheKeyAndStoresTheDeviceToken) {
  // Both the URL and the name carry padding. The URL must lose its blanks and its final slash, or
  // the target would start with two slashes; the name loses its outer blanks and keeps the inner
  // one, giving "work laptop".
  auto result = enroll("  " + control_.URL() + "/ \n", ControlPlane::kUserToken, " \t work laptop  ");
  ASSERT_TRUE(result) << result.error().Text();

  auto sent = server_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& req = sent[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, kEnroll);
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + ControlPlane::kUserToken);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");

  // Reads back the pair that enrolment stored. Had none been stored, this call would create a
  // different one and the comparison with the sent body would fail.
  auto pair = wg::LoadOrCreateKeyPair(keyFile().string()).value();
  EXPECT_EQ(req.body, R"({"name":"work laptop","public_key":")" + pair.PublicKeyBase64() + R"("})");
  auto body = nlohmann::json::parse(req.body);
  // Compares the decoded bytes as well as the text, so the sent value is shown to be the base64
  // form of the raw public key.
  auto raw = Base64Decode(body["public_key"].get<std::string>()).value();
  EXPECT_EQ(raw, std::string(pair.Public.begin(), pair.Public.end()));

  auto devices = control_.Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(result->ID, devices[0].id);
  EXPECT_EQ(result->Name, "work laptop");
  EXPECT_EQ(result->PublicKey, pair.PublicKeyBase64());
  EXPECT_EQ(result->CreatedAt, devices[0].createdAt);
  EXPECT_FALSE(result->LastUsed);
  EXPECT_FALSE(result->RevokedAt);
  EXPECT_EQ(result->DeviceToken, devices[0].deviceToken);

  // The file holds the token and one line feed, while the returned result holds the token alone.
  EXPECT_EQ(ReadWholeFile(tokenFile()).value(), devices[0].deviceToken + "\n");
  EXPECT_EQ(modeOf(tokenFile()), 0600u);
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  EXPECT_EQ(modeOf(stateDir_), 0700u);
  // The parent folder did not exist either, so it must get the same private mode as the state
  // folder itself.
  EXPECT_EQ(modeOf(fs::path(stateDir_).parent_path()), 0700u);

  // Enrolling again keeps the key and replaces the token.
  auto again = enroll(control_.URL());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->PublicKey, pair.PublicKeyBase64());
  EXPECT_EQ(ReadWholeFile(tokenFile()).value(), again->DeviceToken + "\n");
  EXPECT_NE(again->DeviceToken, result->DeviceToken);
}

TEST_F(Enrolment, BlankControlURLFailsBeforeSendingButCreatesTheKey) {
  // Each of these is empty once blanks and slashes are trimmed from its ends. The rounds share one
  // state folder, so later rounds find the key that the first one left.
  for (std::string url : {"", "   ", " / ", "\t//\n"}) {
    auto result = enroll(url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().Text(), "empty control URL");
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(wg::LoadOrCreateKeyPair(keyFile().string()));
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  EXPECT_FALSE(fs::exists(tokenFile()));
}

TEST_F(Enrolment, AKeyFileThatCannotBeLoadedStopsEnrolment) {
  fs::create_directories(stateDir_);
  // The folder is made by hand so that a damaged key is already in place. The expected error has
  // two layers, the enrolment step and then the key loader with the file's path, and no request
  // may precede it.
  std::ofstream(keyFile()) << "not a key";
  auto result = enroll(control_.URL());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(), StartsWith("load device WireGuard key: wg: decode " + keyFile().string() + ": "));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Enrolment, RefusalsNameTheStatusAndTheReason) {
  struct Case {
    Reply reply;
    std::string want;
  };
  // The reason is the "error" member when it is a non-empty string. With an empty string, a number
  // or an array instead of an object, the standard phrase for the status is used: 400 with
  // {"error":42} reads "Bad Request".
  const Case cases[] = {
      {Reply::Json(403, R"({"error":"device limit reached","code":7})"), "control returned 403: device limit reached"},
      {Reply::Html(502, "<html><body><h1>502 Bad Gateway</h1></body></html>"), "control returned 502: Bad Gateway"},
      {Reply::Json(500, R"({"error":""})"), "control returned 500: Internal Server Error"},
      {Reply::Json(400, R"({"error":42})"), "control returned 400: Bad Request"},
      {Reply::Json(429, R"(["error"])"), "control returned 429: Too Many Requests"},
      {Reply::Redirect(307, "/elsewhere"), "control returned 307: Temporary Redirect"},
      {Reply::Redirect(302, "https://attacker.example/steal"), "control returned 302: Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A scripted reply serves one request and is then used up, so each round sets its own, and the
    // request after the loop gets the control plane's normal answer.
    server_.ScriptOnce("POST", kEnroll, c.reply);
    auto result = enroll(control_.URL());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.want);
    EXPECT_FALSE(fs::exists(tokenFile()));
  }
  // Redirects were answers, not hops: every request went to the enrol route.
  EXPECT_EQ(server_.RequestsTo("POST", kEnroll).size(), std::size(cases));
  EXPECT_EQ(server_.Requests().size(), std::size(cases));
  // The stand-in's own refusal of an unknown user reads the same way.
  auto result = enroll(control_.URL(), "someone-else");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "control returned 401: unauthorized");
}

TEST_F(Enrolment, RepliesWithoutAUsableTokenWriteNothing) {
  fs::create_directories(stateDir_);
  // An earlier token is put in place first, so that each round can show the file unchanged byte
  // for byte, a stronger check than its absence.
  const std::string old = "hv_previous\n";
  std::ofstream(tokenFile()) << old;
  // Builds a reply that is valid JSON as a whole but longer than 64 KiB. The opening is 30 bytes,
  // the loop adds two at a time up to 70000 and the ending makes 70003, so the reading limit is
  // what makes it fail and not its syntax.
  std::string big = R"({"device_token":"hv_x","pad":[)";
  while (big.size() < 70000) big += "1,";
  big += "1]}";
  struct Case {
    std::string body;
    std::string want;  // the whole text, or its start when it ends in ": "
  };
  // The first group decodes but yields no acceptable token: it is missing, lacks the exact
  // lower-case "hv_" prefix, or contains a control character. An empty body and "null" belong
  // there too. The rest fail in decoding: 1e3 is refused for its exponent although its value is
  // whole, and 18446744073709551615 because it exceeds a signed 64-bit integer.
  const Case cases[] = {
      {"", "control returned an invalid device credential"},
      {"null", "control returned an invalid device credential"},
      {"{}", "control returned an invalid device credential"},
      {R"({"device_token":"xx_abcdef"})", "control returned an invalid device credential"},
      {R"({"device_token":"HV_abcdef"})", "control returned an invalid device credential"},
      {R"({"device_token":"hv"})", "control returned an invalid device credential"},
      // One that the token file would hold as two lines, or a header could not carry.
      {R"({"device_token":"hv_abc\nINJECTED=1"})", "control returned an invalid device credential"},
      {R"({"device_token":"hv_abc\r"})", "control returned an invalid device credential"},
      {R"({"device_token":"hv_abc\u0000def"})", "control returned an invalid device credential"},
      {R"({"device_token":"hv_x","created_at":"2024-01-01"})", "decode control response: "},
      {R"({"device_token":"hv_x","created_at":1.5})", "decode control response: "},
      {R"({"device_token":"hv_x","last_used":"yesterday"})", "decode control response: "},
      {R"({"device_token":"hv_x","revoked_at":1e3})", "decode control response: "},
      {R"({"device_token":"hv_x","created_at":18446744073709551615})", "decode control response: "},
      {R"({"device_token":"hv_x","id":7})", "decode control response: "},
      {R"({"device_token":12345})", "decode control response: "},
      {R"(["hv_x"])", "decode control response: "},
      {"<html>ok</html>", "decode control response: "},
      {R"({"device_token":"hv_secret)", "decode control response: "},
      {big, "decode control response: "},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 characters so that a failure does not print the 70003-byte body.
    SCOPED_TRACE(c.body.substr(0, 80));
    server_.ScriptOnce("POST", kEnroll, Reply::Json(200, c.body));
    auto result = enroll(control_.URL());
    ASSERT_FALSE(result);
    // An expected text ending in ": " is only the fixed start of a message whose remainder comes
    // from the decoder. The size check then requires that some cause follows it.
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(result.error().Text(), StartsWith(c.want));
      EXPECT_GT(result.error().Text().size(), c.want.size());
    } else {
      EXPECT_EQ(result.error().Text(), c.want);
    }
    EXPECT_EQ(ReadWholeFile(tokenFile()).value(), old);
  }

  // The strict checks say what was wrong; the long reply was cut at 64 KiB.
  server_.ScriptOnce("POST", kEnroll, Reply::Json(200, R"({"device_token":"hv_x","created_at":1.5})"));
  EXPECT_EQ(enroll(control_.URL()).error().Text(),
            "decode control response: \"created_at\" is a number with a fraction or exponent, expected an integer");
  server_.ScriptOnce("POST", kEnroll, Reply::Json(200, big));
  // The cut falls inside the "pad" array, so the decoder runs out of input before the closing
  // brackets.
  EXPECT_THAT(enroll(control_.URL()).error().Text(), HasSubstr("unexpected end of input"));
  // The decoder's text does not quote the reply back.
  server_.ScriptOnce("POST", kEnroll, Reply::Json(200, R"({"device_token":"hv_secret)"));
  EXPECT_THAT(enroll(control_.URL()).error().Text(), ::testing::Not(HasSubstr("secret")));
}

TEST_F(Enrolment, AcceptsNullTimesTheBarePrefixAndUnknownMembers) {
  fs::create_directories(stateDir_);
  // The existing file is made readable by others, so that 0600 at the end shows that storing a
  // token sets the mode even when the file was already there.
  std::ofstream(tokenFile()) << "old";
  ::chmod(tokenFile().c_str(), 0644);
  server_.ScriptOnce(
      "POST", kEnroll,
      Reply::Json(201, R"({"id":"d1","name":"n","public_key":"k","created_at":-5,)"
                       R"("last_used":null,"revoked_at":null,"extra":{"a":[1.5]},"device_token":"hv_"})"));
  auto result = enroll(control_.URL());
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->ID, "d1");
  EXPECT_EQ(result->CreatedAt, -5);
  EXPECT_FALSE(result->LastUsed);
  // The prefix alone is accepted: the check asks how the token starts and sets no minimum for what
  // follows.
  EXPECT_EQ(result->DeviceToken, kDeviceTokenPrefix);
  EXPECT_EQ(ReadWholeFile(tokenFile()).value(), "hv_\n");
  EXPECT_EQ(modeOf(tokenFile()), 0600u);

  // Members such as "id" and "name" may be missing altogether. A time of 0 is kept as a value and
  // differs from null, so RevokedAt holds 0 here, whereas null above left LastUsed unset.
  server_.ScriptOnce("POST", kEnroll, Reply::Json(200, R"({"device_token":"hv_t","last_used":17,"revoked_at":0})"));
  result = enroll(control_.URL());
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->LastUsed, 17);
  EXPECT_EQ(result->RevokedAt, 0);
}

TEST_F(Enrolment, ACertificateNotFromTheTrustedAuthorityIsRefused) {
  // The certificate names the same loopback hosts as the real server's, so the host name matches
  // and the missing trust in its signer is the reason for refusal.
  HttpServer impostor({.identity = testsupport::SelfSignedIdentity(testsupport::kLoopbackHosts)});
  ControlPlane fake(impostor);
  auto result = enroll(fake.URL());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(), StartsWith("Post \"" + fake.URL() + "/api/devices/enroll\": tls"));
  // The handshake fails before any HTTP is exchanged, so the user token never reaches this server.
  EXPECT_TRUE(impostor.Requests().empty());
  EXPECT_TRUE(fake.Devices().empty());
  EXPECT_FALSE(fs::exists(tokenFile()));
}

TEST_F(Enrolment, ACallerClientAndContextBoundTheCall) {
  // The reply is held for five minutes, so the call can end early only through the caller's client
  // with its 200 ms limit.
  server_.Script("POST", kEnroll, Reply{200, {}, "{}", std::chrono::minutes(5)});
  httpclient::Client limited(httpclient::ClientOptions{.timeout = std::chrono::milliseconds(200)});
  auto result = EnrollDevice(Context::Background(), &limited, control_.URL(), stateDir_, "t", "n");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kErrDeadlineExceeded));

  // The context is already ended when the call starts, and no client is given, so the cancellation
  // alone must stop the request. The error keeps the method and URL before the cause.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  result = EnrollDevice(ctx, nullptr, control_.URL(), stateDir_, "t", "n");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kErrCanceled));
  EXPECT_EQ(result.error().Text(), "Post \"" + control_.URL() + "/api/devices/enroll\": context canceled");
  EXPECT_FALSE(fs::exists(tokenFile()));
}

TEST_F(Enrolment, ATokenThatCouldSplitTheRequestIsNeverSent) {
  // A line break inside a header value would begin a new header line. The error names the header
  // but leaves out its value, so the token does not end up in the text.
  auto result = enroll(control_.URL(), "secret\r\nX-Injected: 1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "Post \"" + control_.URL() + "/api/devices/enroll\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(server_.Requests().empty());
}

// On a full disk the control plane has registered the device, but its
// token cannot be stored: the call says so, and the state folder holds
// what it held before (an earlier token whole, or none), never an empty
// or cut token, nor a temporary file.
TEST_F(Enrolment, AFullDiskLeavesTheFormerTokenOrNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  struct Case {
    const char* what;
    std::optional<std::string> before;  // device.token before the enrolment
  };
  const Case cases[] = {
      {"first enrolment", std::nullopt},
      {"enrolling again", std::string(kDeviceTokenPrefix) + "earlier-token-0123456789\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto disk = testsupport::FullDisk::Mount((root_ / ("disk" + std::to_string(n++))).string());
    ASSERT_TRUE(disk) << disk.error().Text();
    stateDir_ = (*disk)->Join("holvane");
    // The key must be stored while there is still room. Otherwise enrolment would stop at the key
    // and never reach the write of the token, which is the step under test.
    ASSERT_TRUE(wg::LoadOrCreateKeyPair(keyFile().string()));
    if (c.before) ASSERT_TRUE(writePrivateFile(tokenFile().string(), *c.before));
    ASSERT_TRUE((*disk)->Fill());
    // The control plane outlives the rounds, so its count is compared with a starting value: the
    // first round goes from 0 to 1 and to 2 on the retry, and the second starts at 2 and expects
    // 3.
    const size_t registered = control_.Devices().size();

    auto result = enroll(control_.URL());
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().Text(), StartsWith("store device credential: write " + tokenFile().string()));
    EXPECT_THAT(result.error().Text(), HasSubstr(": no space left on device"));
    EXPECT_EQ(control_.Devices().size(), registered + 1);

    std::vector<std::string> files;
    // Listing the whole folder also reveals a leftover temporary file. Directory order is
    // unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(stateDir_)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    const std::vector<std::string> want =
        c.before ? std::vector<std::string>{"device.token", "wg.key"} : std::vector<std::string>{"wg.key"};
    EXPECT_EQ(files, want);
    if (c.before) EXPECT_EQ(ReadWholeFile(tokenFile()).value_or("<unread>"), *c.before);

    // With room again, the next enrolment stores its token.
    (*disk)->Drain();
    auto again = enroll(control_.URL());
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(ReadWholeFile(tokenFile()).value_or("<unread>"), again->DeviceToken + "\n");
  }
}

TEST(WritePrivateFile, MakesFoldersAndForcesTheMode) {
  testsupport::TempDir tmp("holvane-pf");
  fs::path root = tmp.Path();
  // Neither "a" nor "b" exists, so the writer must create both levels before the file.
  fs::path path = root / "a" / "b" / "device.token";
  ASSERT_TRUE(writePrivateFile(path.string(), "one\n"));
  struct stat st;
  ASSERT_EQ(::stat((root / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(path.c_str(), 0666);
  // The file was opened up to 0666 beforehand, so 0600 afterwards shows that the mode is set on
  // each write and not taken over from the old file.
  ASSERT_TRUE(writePrivateFile(path.string(), "two\n"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadWholeFile(path).value(), "two\n");
}

}  // namespace
}  // namespace holvane::client
