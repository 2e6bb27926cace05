// Sign-in, silent renewal and sign-out end to end: the program with the
// real holvaned, both in one state directory as on a desktop, against the
// stand-in control plane and service API.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_reader.h"
#include "base/private_file.h"
#include "holvane-desktop-bridge/testing.h"
#include "holvane-desktop-bridge/tokens.h"
#include "ipc/status_records.h"
#include "testsupport/control_plane.h"
#include "testsupport/daemon_process.h"
#include "testsupport/http_server.h"
#include "testsupport/service_api.h"
#include "testsupport/test_ca.h"

namespace holvane::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ControlPlane;

class SignInWithTheDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::PrepareProcess(); }
  void SetUp() override { ASSERT_TRUE(daemon_.Ready()) << daemon_.Output(); }

  json call(const std::string& method, const json& params = json::object()) {
    std::string line = run_.Once(json{{"id", "1"}, {"method", method}, {"params", params}}.dump());
    auto v = ParseJson(line);
    EXPECT_TRUE(v && v->contains("result")) << method << ": " << line << "\n" << daemon_.Output();
    return v ? v->value("result", json()) : json();
  }

  testsupport::HttpServer controlServer_, serviceServer_;
  ControlPlane control_{controlServer_};
  testsupport::ServiceAPI service_{serviceServer_, control_};
  testsupport::DaemonProcess daemon_{{.binary = HOLVANED_PATH,
                                      .controlURL = control_.URL(),
                                      .env = {{"SSL_CERT_FILE", testsupport::TestCA::Shared().CertFile()}}}};
  testing::BridgeRun run_{control_.URL(), service_.URL(), daemon_.ClientEnv()};
};

TEST_F(SignInWithTheDaemon, EnrolRenewAndRetire) {
  ASSERT_EQ(run_.StateDir(), daemon_.StateDir());

  // The sign-in's code, traded; the daemon enrols the device.
  std::string google = call("auth.begin").value("google_url", "");
  std::string challenge = google.substr(google.find("code_challenge=") + 15);
  json signedIn = call("auth.exchange", {{"code", control_.IssueLoginCode(challenge)}});
  EXPECT_EQ(signedIn, (json{{"authenticated", true}, {"device_enrolled", true}, {"user_id", ControlPlane::kUserID}}));
  auto devices = control_.Devices();
  ASSERT_EQ(devices.size(), 1u);
  fs::path state = daemon_.StateDir();
  EXPECT_EQ(ReadWholeFile(state / "device.token").value_or(""), devices[0].deviceToken + "\n");
  auto profile = ipc::FromJsonText<ipc::LocalProfile>(ReadWholeFile(state / "profile.json").value_or(""));
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->DeviceID, devices[0].id);
  EXPECT_EQ(profile->UserID, ControlPlane::kUserID);
  // The bridge copied the daemon's device token into its store.
  EXPECT_EQ(run_.Stored(kDeviceTokenAccount), devices[0].deviceToken);

  // The access token expires; the device token renews it unseen.
  control_.ExpireAccessTokens();
  json status = call("auth.status");
  EXPECT_EQ(status, (json{{"authenticated", true},
                          {"profile", {{"user", {{"id", "user-1"}, {"display_name", "Test User"}}}}}}));
  EXPECT_EQ(controlServer_.RequestsTo("POST", "/api/auth/device").size(), 1u);

  // Bo, in a lobby with the user, sees them online, and offline as soon as
  // they have signed out: their presence goes before their device does,
  // whose tokens the service refuses from then on.
  control_.AddUser("user-2", "Bo", {"bo-token"});
  auto lobby = service_.AddLobby(ControlPlane::kUserID, "Crew");
  service_.AddMember(lobby.id, "user-2");
  testing::BridgeRun bo{control_.URL(), service_.URL()};
  bo.Put(kAccessTokenAccount, "bo-token");
  auto seenOnline = [&] {
    auto line = ParseJson(
        bo.Once(json{{"id", "1"}, {"method", "lobbies.members"}, {"params", {{"lobby_id", lobby.id}}}}.dump()));
    EXPECT_TRUE(line && line->contains("result")) << (line ? line->dump() : "no answer");
    for (const auto& m : line ? line->value("result", json()).value("members", json::array()) : json::array()) {
      if (m.value("user_id", "") == ControlPlane::kUserID) return m.value("online", false);
    }
    ADD_FAILURE() << "the user is not among the members";
    return false;
  };
  call("presence.update", {{"voice_room_id", ""}});
  EXPECT_TRUE(seenOnline());

  // Sign-out retires the device with the daemon's fresh token, and the
  // daemon forgets its enrolment.
  EXPECT_EQ(call("auth.logout"), (json{{"authenticated", false}}));
  EXPECT_FALSE(seenOnline());
  EXPECT_FALSE(service_.PresenceOf(ControlPlane::kUserID));
  devices = control_.Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_NE(devices[0].revokedAt, 0);
  EXPECT_FALSE(fs::exists(state / "device.token"));
  EXPECT_FALSE(fs::exists(state / "profile.json"));
  EXPECT_FALSE(run_.Stored(kAccessTokenAccount));
  EXPECT_FALSE(run_.Stored(kDeviceTokenAccount));
  EXPECT_EQ(call("auth.status"), (json{{"authenticated", false}}));
  EXPECT_EQ(call("daemon.profile").at("profile").value("enrolled", true), false);
}

}  // namespace
}  // namespace holvane::bridge
