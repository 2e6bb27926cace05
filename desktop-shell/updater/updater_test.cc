/*
 * Drives the updater straight against the loopback update server, with no handles or page in
 * between. Some tests cover which manifests lead to an offer, to nothing or to an error; the
 * others download a package and watch its events, with good content and with faults. The fault
 * tables script the server's replies case by case and match error texts, so rewording a message in
 * the updater or the code below it shows up here.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "updater/constants.h"
#include "updater/package_signature.h"
#include "updater/testing.h"

namespace holvane::desktop::updater {
namespace {

using testing::SigningKey;
using testing::UpdateServer;
using testsupport::TestCA;

// Error texts are matched in part, since some go on with details that vary, such as what follows
// "signed with key " for a key made during the run.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestCA::Shared().TrustForProcess();
    key_ = new SigningKey();
  }
  static void TearDownTestSuite() { delete key_; }

  // Builds a fresh updater on each call, so a test can vary the running version while server and
  // client stay the same.
  Updater updater(const std::string& current = "0.1.0-beta.10") { return Updater(server_.Settings(current), client_); }

  static SigningKey* key_;
  UpdateServer server_{*key_};
  httpclient::Client client_;
};
SigningKey* UpdaterTest::key_ = nullptr;

TEST_F(UpdaterTest, OffersOnlyAHigherVersion) {
  struct Case {
    std::string current;
    bool offered;
  };
  // Numeric prerelease parts compare as numbers, so beta.9 is below the published beta.11 though
  // it sorts above it as text. The release 0.1.0 ranks above its own betas, and an equal version
  // is no upgrade.
  for (const auto& c : std::vector<Case>{{"0.1.0-beta.10", true},
                                         {"0.1.0-beta.9", true},
                                         {"0.1.0-beta.11", false},
                                         {"0.1.0", false},
                                         {"0.1.0-beta.12", false}}) {
    SCOPED_TRACE(c.current);
    auto offer = updater(c.current).Check(Context::Background());
    ASSERT_TRUE(offer) << offer.error().Text();
    ASSERT_EQ(offer->has_value(), c.offered);
    if (c.offered) {
      EXPECT_EQ((*offer)->versionText, "0.1.0-beta.11");
      EXPECT_EQ((*offer)->fileName, UpdateServer::kPackageName);
      EXPECT_EQ((*offer)->url, server_.PackageURL());
    }
  }
  auto requests = server_.Server().RequestsTo("GET", UpdateServer::kManifestPath);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
}

TEST_F(UpdaterTest, ACheckFailsOnWhatIsNoUsableOffer) {
  struct Case {
    std::string name;
    testsupport::Reply reply;
    std::string error;
  };
  // Its signature is no real one. The http case expects the URL error, so the URL has to be judged
  // first; the https case gets past that and fails on the signature.
  auto manifest = [](const std::string& url) {
    return nlohmann::json{{"version", "0.1.0-beta.11"},
                          {"platforms", {{std::string(kPlatform), {{"url", url}, {"signature", "x"}}}}}}
        .dump();
  };
  const std::string platform(kPlatform);
  std::vector<Case> cases = {
      {"server error", {503, {}, "down", {}}, "update check: HTTP 503: Service Unavailable"},
      {"a redirect is not followed", testsupport::Reply::Redirect(302, "https://elsewhere.example/latest.json"),
       "update check: HTTP 302: Found"},
      {"not JSON", {200, {}, "<html>", {}}, "update check: update manifest: "},
      {"no version", {200, {}, R"({"platforms": {}})", {}}, "update check: update manifest: no version"},
      {"not a version",
       {200, {}, R"({"version": "11", "platforms": {}})", {}},
       "update check: update manifest: invalid semantic version \"11\""},
      {"no package for this platform",
       {200, {}, R"({"version": "0.1.0-beta.11", "platforms": {"windows-x86_64": {}}})", {}},
       "update check: update manifest: no package for " + platform},
      {"an http package URL",
       {200, {}, manifest("http://127.0.0.1:1/p.tar.gz"), {}},
       "update check: update manifest: " + platform + " url \"http://127.0.0.1:1/p.tar.gz\" is not an https URL"},
      {"a signature that is none",
       {200, {}, manifest("https://127.0.0.1:1/p.tar.gz"), {}},
       "update check: update manifest: " + platform + ": signature: not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ServeManifestReply(c.reply);
    auto offer = updater().Check(Context::Background());
    ASSERT_FALSE(offer);
    EXPECT_TRUE(contains(offer.error().Text(), c.error)) << offer.error().Text();
  }
  // No content: nothing on offer.
  server_.ServeManifestReply({204, {}, "", {}});
  // Status 204 ends the check before the empty body would be parsed.
  auto none = updater().Check(Context::Background());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
}

TEST_F(UpdaterTest, TheEndpointMustBeHttps) {
  UpdaterSettings settings = server_.Settings();
  // The scheme is checked before a request is made, so nothing has to listen on port 1.
  settings.endpoint = "http://127.0.0.1:1/downloads/latest.json";
  auto offer = Updater(settings, client_).Check(Context::Background());
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().Text(), "update check: \"http://127.0.0.1:1/downloads/latest.json\" is not an https URL");
}

TEST_F(UpdaterTest, DownloadsReportsProgressAndFinishesOnlyOnceVerified) {
  auto offer = updater().Check(Context::Background());
  ASSERT_TRUE(offer && offer->has_value());
  std::vector<std::string> events;
  uint64_t total = 0;
  // Progress goes into a sum and not into the event list, as the number of reports depends on
  // timing. That leaves exactly two entries to compare.
  DownloadEvents handlers{
      .started = [&](std::optional<uint64_t> length) { events.push_back("started " + std::to_string(*length)); },
      .progress = [&](uint64_t chunk) { total += chunk; },
      .finished = [&] { events.push_back("finished"); },
  };
  auto bytes = updater().Download(Context::Background(), **offer, handlers);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(bytes->Bytes(), server_.Package());
  EXPECT_EQ(bytes->Version(), "0.1.0-beta.11");
  EXPECT_EQ(events, (std::vector<std::string>{"started " + std::to_string(server_.Package().size()), "finished"}));
  EXPECT_EQ(total, server_.Package().size());

  testsupport::TempDir dir("hvupd");
  ASSERT_TRUE(Install(*bytes, dir.Path()));
  EXPECT_EQ(testing::ReadFile(dir.Join("holvane-desktop")), "new desktop");
}

TEST_F(UpdaterTest, ABadPackageFailsTheDownloadWithoutFinishing) {
  SigningKey other;
  const std::string& package = server_.Package();
  struct Case {
    std::string name;
    // What the server sends in place of the package, and the manifest's
    // signature (empty: the good one).
    testsupport::Reply served;
    std::string signature;
    std::string error;
  };
  std::string tampered = package;
  // Flips one bit in the middle and keeps the length, so the size gives nothing away.
  tampered[tampered.size() / 2] ^= 1;
  const std::string file(UpdateServer::kPackageName);
  // In the replay case the signature fits the bytes and the key. What fails is its signed comment,
  // which names beta.9 while the manifest offers beta.11.
  std::vector<Case> cases = {
      {"tampered package",
       {200, {}, tampered, {}},
       "",
       "update signature verification failed: the signature does not match the file"},
      {"another key",
       {200, {}, package, {}},
       other.Sign(package, TrustedComment(file, "0.1.0-beta.11")),
       "update signature verification failed: signed with key "},
      // A validly signed older package offered as the newer version.
      {"replayed older package",
       {200, {}, package, {}},
       key_->Sign(package, TrustedComment(file, "0.1.0-beta.9")),
       "update signature verification failed: the signed comment"},
      {"missing package",
       {404, {}, "no", {}},
       "",
       "download update: Get \"" + server_.PackageURL() + "\": HTTP 404: Not Found"},
      {"cut short", {200, {}, package, std::chrono::milliseconds(0), package.size() / 2}, "", "download update: Get"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Order counts: ServeGood restores the manifest and clears the package script of the case
    // before, so it would undo the two lines below if it came later.
    server_.ServeGood();
    if (!c.signature.empty()) server_.ServeManifest("0.1.0-beta.11", server_.PackageURL(), c.signature);
    server_.ServePackage(c.served);
    // The check passes in each case: the faults lie in what Download fetches or verifies.
    auto offer = updater().Check(Context::Background());
    ASSERT_TRUE(offer && offer->has_value());
    bool finished = false;
    // started and progress stay null, which the download allows for by testing each before the
    // call.
    auto bytes = updater().Download(Context::Background(), **offer, {.finished = [&] { finished = true; }});
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(contains(bytes.error().Text(), c.error)) << bytes.error().Text();
    EXPECT_FALSE(finished);
  }
}

}  // namespace
}  // namespace holvane::desktop::updater
