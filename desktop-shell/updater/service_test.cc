/*
 * Runs the service against a TLS update server on loopback and a temporary folder holding two old
 * programs. The tests walk the path from check through download to install, and then the ways a
 * handle is refused: wrong pairings, a package whose signature fails, and handles released or lost
 * with their page. Numbers start at 1 in each test, since the fixture builds a new service every
 * time.
 */
#include "updater/service.h"

#include <gtest/gtest.h>

#include <future>

#include "updater/testing.h"

namespace holvane::desktop::updater {
namespace {

using testing::ReadFile;
using testing::SigningKey;
using testing::UpdateServer;
using testing::WriteFile;
using testsupport::TestCA;

class UpdateServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestCA::Shared().TrustForProcess();
    // Made once for the suite, before any fixture is built: server_ dereferences key_ as it is
    // initialised.
    key_ = new SigningKey();
  }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    WriteFile(dir_.Join("holvane-desktop"), "old desktop");
    WriteFile(dir_.Join("holvane-desktop-bridge"), "old bridge");
  }

  ResourceID check() {
    auto found = service_.Check();
    EXPECT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->value("version", ""), "0.1.0-beta.11");
    return found->value("rid", ResourceID{0});
  }

  Result<nlohmann::json> download(ResourceID rid, std::vector<nlohmann::json>* notices = nullptr) {
    return service_.Download(rid, 7, [notices](nlohmann::json n) {
      if (notices != nullptr) notices->push_back(std::move(n));
    });
  }

  static SigningKey* key_;
  UpdateServer server_{*key_};
  httpclient::Client client_;
  testsupport::TempDir dir_{"hvsvc"};
  // Declared last, as it is built from server_, client_ and dir_ and has to go before them.
  UpdateService service_{Updater(server_.Settings(), client_), dir_.Path()};
};
SigningKey* UpdateServiceTest::key_ = nullptr;

TEST_F(UpdateServiceTest, ChecksDownloadsWithNoticesAndInstallsThenTheHandlesAreGone) {
  ResourceID rid = check();
  std::vector<nlohmann::json> notices;
  auto bytes = download(rid, &notices);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  ResourceID bytesRid = bytes->value("rid", ResourceID{0});
  EXPECT_GT(bytesRid, rid);

  // At least started, one progress and finished; how many progress notices come depends on timing.
  ASSERT_GE(notices.size(), 3u);
  EXPECT_EQ(notices.front(),
            (nlohmann::json{{"channel", 7}, {"event", "started"}, {"content_length", server_.Package().size()}}));
  EXPECT_EQ(notices.back(), (nlohmann::json{{"channel", 7}, {"event", "finished"}}));
  uint64_t sum = 0;
  // Skips the first and last notice. The chunk lengths add up to the package size because the sink
  // reports what is left over once the transfer ends.
  for (size_t i = 1; i + 1 < notices.size(); i++) {
    EXPECT_EQ(notices[i]["event"], "progress");
    sum += notices[i]["chunk_length"].get<uint64_t>();
  }
  EXPECT_EQ(sum, server_.Package().size());

  ASSERT_TRUE(service_.Install(rid, bytesRid));
  EXPECT_EQ(ReadFile(dir_.Join("holvane-desktop")), "new desktop");
  EXPECT_EQ(ReadFile(dir_.Join("holvane-desktop-bridge")), std::string(200000, 'b'));
  auto again = service_.Install(rid, bytesRid);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "install update: no update " + std::to_string(rid));
}

TEST_F(UpdateServiceTest, InstallTakesOnlyAVerifiedPackageOfThatUpdate) {
  ResourceID first = check();
  ResourceID second = check();
  auto bytes = download(second);
  ASSERT_TRUE(bytes);
  ResourceID bytesRid = bytes->value("rid", ResourceID{0});
  struct Case {
    ResourceID rid, bytesRid;
    std::string error;
  };
  // Here first is 1, second 2 and bytesRid 3. Package 3 belongs to update 2, so update 1 cannot
  // have it; 2 is an update and no package; 999 was not handed out; 3 is a package and no update.
  for (const auto& c : std::vector<Case>{
           {first, bytesRid, fmt::format("install update: {} is no verified package of update {}", bytesRid, first)},
           {second, second, fmt::format("install update: {} is no verified package of update {}", second, second)},
           {second, 999, fmt::format("install update: 999 is no verified package of update {}", second)},
           {bytesRid, bytesRid, fmt::format("install update: no update {}", bytesRid)},
       }) {
    auto installed = service_.Install(c.rid, c.bytesRid);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Text(), c.error);
  }
  EXPECT_EQ(ReadFile(dir_.Join("holvane-desktop")), "old desktop");
}

TEST_F(UpdateServiceTest, ABadSignatureLeavesNothingToInstall) {
  std::string tampered = server_.Package();
  // One flipped bit keeps the length, so the signature check alone has to notice.
  tampered[tampered.size() / 2] ^= 1;
  server_.ServePackage({200, {}, tampered, {}});
  ResourceID rid = check();
  std::vector<nlohmann::json> notices;
  auto bytes = download(rid, &notices);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().Text(), "update signature verification failed: the signature does not match the file");
  for (const auto& n : notices) EXPECT_NE(n["event"], "finished");
  // The next rid would have been the bytes'.
  EXPECT_FALSE(service_.Install(rid, rid + 1));
  EXPECT_EQ(ReadFile(dir_.Join("holvane-desktop")), "old desktop");
}

TEST_F(UpdateServiceTest, HandlesDieWithThePageAndTheirDownloadsStop) {
  ResourceID kept = check();
  // The package is held back: the download runs until something stops it.
  server_.Server().Delay("GET", server_.PackagePath(), std::chrono::seconds(60));
  for (bool byRelease : {true, false}) {
    SCOPED_TRACE(byRelease ? "released" : "page gone");
    ResourceID rid = check();
    // On a thread of its own, since the call blocks until it is cancelled.
    auto running = std::async(std::launch::async, [&] { return download(rid); });
    ASSERT_TRUE(server_.Server().WaitForRequests(server_.Server().Requests().size() + 1));
    if (byRelease) {
      ASSERT_TRUE(service_.Release(rid));
    } else {
      service_.PageGone();
    }
    // Well under the 60 seconds of delay, so being ready shows that the download was stopped and
    // did not just get its reply.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(running.get());
  }
  // The page went: what it held went with it, numbers are not reused.
  EXPECT_EQ(service_.Release(kept).error().Text(), fmt::format("no resource {}", kept));
  EXPECT_FALSE(download(kept));
  server_.Server().Delay("GET", server_.PackagePath(), std::chrono::milliseconds(0));
  // kept is 1 and the loop took 2 and 3; the cancelled downloads took none. The new handle is
  // therefore 4, above kept + 2.
  EXPECT_GT(check(), kept + 2);
}

}  // namespace
}  // namespace holvane::desktop::updater
