// The bridge program against holvane-standin, the stand-ins as a program:
// a device token on disk becomes an access token, and the program's log
// shows the trade and the call that carried its token; room files go
// through its file storage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "holvane-desktop-bridge/pkce.h"
#include "holvane-desktop-bridge/testing.h"
#include "holvane-desktop-bridge/tokens.h"
#include "httpclient/client.h"

namespace holvane::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ChildProcess;

constexpr const char* kDeviceToken = "hv_standin-device";

// How the stand-in's log names a bearer: the first 12 hex digits of its
// SHA-256.
std::string digest(const std::string& token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return "sha256:" + HexEncode(std::string_view(reinterpret_cast<char*>(d), 6));
}

class StandInProgram : public ::testing::Test {
 protected:
  // Where each run of the program copies its authority, which the bridges
  // trust: set before any thread starts.
  static const std::string& caFile() {
    static testsupport::TempDir dir("hvsica");
    static const std::string file = dir.Join("ca.pem");
    return file;
  }
  static void SetUpTestSuite() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("SSL_CERT_FILE", caFile().c_str(), 1);
  }

  // Starts the program with `extra` script sections; false when it did not
  // come up.
  bool start(const std::string& extra) {
    std::ofstream(dir_.Join("script.json"))
        << R"({"devices": [{"user": "user-1", "name": "pc", "device_token": ")" << kDeviceToken << R"("}],
               "lobbies": [{"name": "Crew", "rooms": [{"name": "general", "type": "text"}]}])"
        << extra << "}";
    standin_ = std::make_unique<ChildProcess>(
        HOLVANE_STANDIN_PATH, std::vector<std::string>{"-script", dir_.Join("script.json"), "-log",
                                                       dir_.Join("events.jsonl"), "-ca-file", caFile()});
    if (!standin_->WaitForLines(1)) return false;
    ready_ = json::parse(standin_->StdoutLines()[0]);
    run_ = std::make_unique<testing::BridgeRun>(ready_["control_url"], ready_["service_url"]);
    run_->WriteDeviceTokenFile(std::string(kDeviceToken) + "\n");
    return true;
  }

  // The requests in the program's log, as "METHOD target [bearer]".
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    std::ifstream in(dir_.Join("events.jsonl"));
    for (std::string line; std::getline(in, line);) {
      json e = json::parse(line);
      if (e["event"] != "request") continue;
      out.push_back(e["method"].get<std::string>() + " " + e["target"].get<std::string>() +
                    (e.contains("bearer") ? " " + e["bearer"].get<std::string>() : ""));
    }
    return out;
  }

  void TearDown() override {
    if (standin_) {
      standin_->Signal(SIGTERM);
      EXPECT_EQ(standin_->Wait(), 0);
    }
  }

  testsupport::TempDir dir_{"hvsi"};
  std::unique_ptr<ChildProcess> standin_;
  json ready_;
  std::unique_ptr<testing::BridgeRun> run_;
};

TEST_F(StandInProgram, TheDeviceTokenOnDiskSignsTheBridgeIn) {
  ASSERT_TRUE(start("")) << standin_->Output();
  std::string line = run_->Once(R"({"id":"1","method":"lobbies.list"})");
  auto answer = ParseJson(line);
  ASSERT_TRUE(answer) << line;
  const json& lobby = answer->at("result").at("lobbies").at(0);
  EXPECT_EQ(lobby["lobby"]["name"], "Crew");
  // Written with its keys sorted, at every level.
  std::vector<std::string> keys;
  nlohmann::ordered_json written = ParseOrderedJson(line).value();
  for (const auto& [key, value] : written["result"]["lobbies"][0]["lobby"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "id", "name", "owner_id"}));

  auto access = run_->Stored(kAccessTokenAccount);
  ASSERT_TRUE(access);
  EXPECT_EQ(run_->Stored(kDeviceTokenAccount), kDeviceToken);
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /api/auth/device", "GET /api/lobbies " + digest(*access)}));
}

TEST_F(StandInProgram, TwoScripted401sGiveTheSecondMessage) {
  ASSERT_TRUE(start(R"(, "replies": [
      {"method": "GET", "path": "/api/lobbies", "status": 401, "body": {"error": "token expired"}, "times": 1},
      {"method": "GET", "path": "/api/lobbies", "status": 401, "body": {"error": "still refused"}, "times": 1}])"))
      << standin_->Output();
  EXPECT_EQ(run_->Once(R"({"id":"1","method":"lobbies.list"})"), R"({"id":"1","error":"still refused"})");
  auto log = requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "POST /api/auth/device");
  EXPECT_THAT(log[1], ::testing::StartsWith("GET /api/lobbies sha256:"));
  EXPECT_EQ(log[2], "POST /api/auth/device");
  EXPECT_EQ(log[3], "GET /api/lobbies " + digest(run_->Stored(kAccessTokenAccount).value_or("")));
}

// A whole sign-in against the program with the daemon stopped: the
// provider link's page hands out the code, the exchange enrols the device
// here, the profile survives the expiry of the access token, and sign-out
// leaves an empty store.
TEST_F(StandInProgram, SignInRenewAndSignOut) {
  ASSERT_TRUE(start("")) << standin_->Output();
  fs::remove(fs::path(run_->StateDir()) / "device.token");  // a computer that never signed in
  auto result = [&](const std::string& method, const json& params = json::object()) {
    std::string line = run_->Once(json{{"id", "1"}, {"method", method}, {"params", params}}.dump());
    auto v = ParseJson(line);
    EXPECT_TRUE(v && v->contains("result")) << method << ": " << line;
    return v ? v->value("result", json()) : json();
  };

  json links = result("auth.begin");
  std::string google = links.value("google_url", "");
  std::string challenge = google.substr(google.find("code_challenge=") + 15);
  EXPECT_EQ(pkceChallenge(run_->Stored(kVerifierAccount).value_or("")), challenge);
  EXPECT_EQ(links.value("github_url", ""),
            ready_["control_url"].get<std::string>() + "/api/auth/desktop/oauth/github?code_challenge=" + challenge);

  // The provider's page, as the browser opens it: it sends the browser on
  // to the application's link with the code.
  auto req = httpclient::NewRequest("GET", google);
  ASSERT_TRUE(req);
  auto page = httpclient::Client().Do(Context::Background(), *req, 1 << 16);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->status, 302);
  std::string location = page->headers.Get("Location");
  ASSERT_TRUE(location.starts_with("holvane://auth?code=")) << location;
  std::string code = location.substr(location.find('=') + 1);
  EXPECT_EQ(code.size(), 64u);

  EXPECT_EQ(result("auth.exchange", {{"code", code}}),
            (json{{"authenticated", true}, {"device_enrolled", true}, {"user_id", "user-1"}}));
  fs::path state = run_->StateDir();
  for (const char* f : {"wg.key", "device.token"}) {
    EXPECT_EQ(fs::status(state / f).permissions(), fs::perms::owner_read | fs::perms::owner_write) << f;
  }

  const json profile = {{"authenticated", true},
                        {"profile", {{"user", {{"display_name", "Test User"}, {"id", "user-1"}}}}}};
  EXPECT_EQ(result("auth.status"), profile);
  // SIGUSR1 expires the stand-in's access tokens.
  standin_->Signal(SIGUSR1);
  auto expired = [&] {
    std::ifstream in(dir_.Join("events.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (line.find(R"("event":"access_tokens_expired")") != std::string::npos) return true;
    }
    return false;
  };
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !expired() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(expired());
  EXPECT_EQ(result("auth.status"), profile);
  auto log = requests();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "POST /api/auth/device");

  EXPECT_EQ(result("auth.logout"), (json{{"authenticated", false}}));
  EXPECT_FALSE(run_->Stored(kAccessTokenAccount));
  EXPECT_FALSE(run_->Stored(kDeviceTokenAccount));
  EXPECT_FALSE(run_->Stored(kVerifierAccount));
  EXPECT_FALSE(fs::exists(state / "device.token"));
}

// An upload's bytes reach the program's file storage with their type and
// without the bearer, followed by the finishing call; two downloads of the
// file under one name lie side by side in Downloads.
TEST_F(StandInProgram, RoomFilesGoThroughItsStorage) {
  ASSERT_TRUE(start("")) << standin_->Output();
  ASSERT_NE(run_->Once(R"({"id":"0","method":"lobbies.list"})").find("\"result\""), std::string::npos);
  const std::string content = "%PDF-1.4 a report";
  std::string path = dir_.Join("report.PDF");
  std::ofstream(path, std::ios::binary) << content;
  EXPECT_EQ(
      run_->Once(
          json{{"id", "1"}, {"method", "files.upload"}, {"params", {{"room_id", "room-1"}, {"path", path}}}}.dump()),
      R"({"id":"1","result":{"file_id":"file-1","filename":"report.PDF","size_bytes":17}})");

  std::vector<json> log;
  std::ifstream in(dir_.Join("events.jsonl"));
  for (std::string line; std::getline(in, line);) {
    json e = json::parse(line);
    if (e["event"] == "request" && e["target"] != "/api/lobbies" && e["target"] != "/api/auth/device") log.push_back(e);
  }
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["server"], "service");
  EXPECT_EQ(log[0]["target"], "/api/rooms/room-1/files");
  EXPECT_EQ(log[1]["server"], "storage");
  EXPECT_EQ(log[1]["method"], "PUT");
  EXPECT_EQ(log[1]["content_type"], "application/pdf");
  EXPECT_EQ(log[1]["body_bytes"], content.size());
  EXPECT_FALSE(log[1].contains("bearer"));
  EXPECT_EQ(log[2]["server"], "service");
  EXPECT_EQ(log[2]["method"], "POST");
  EXPECT_EQ(log[2]["target"], "/api/rooms/room-1/files/file-1/complete");
  EXPECT_EQ(log[2]["bearer"], digest(run_->Stored(kAccessTokenAccount).value_or("")));

  std::string downloads = run_->Home() + "/Downloads";
  fs::create_directories(downloads);
  for (const char* saved : {"report.pdf", "report-file-1.pdf"}) {
    std::string line =
        run_->Once(json{{"id", "2"},
                        {"method", "files.download"},
                        {"params", {{"room_id", "room-1"}, {"file_id", "file-1"}, {"filename", "report.pdf"}}}}
                       .dump());
    EXPECT_EQ(line, json({{"id", "2"}, {"result", {{"saved_path", downloads + "/" + saved}}}}).dump());
    EXPECT_EQ(ReadWholeFile(downloads + "/" + saved).value_or(""), content);
  }
}

}  // namespace
}  // namespace holvane::bridge
