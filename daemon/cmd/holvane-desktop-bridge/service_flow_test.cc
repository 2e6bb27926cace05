// Two users, each through a bridge of their own, use the stand-in service
// API and control plane as the desktop application does: a lobby and its
// invite, rooms, messages paged back, presence, profiles and devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "holvane-desktop-bridge/testing.h"
#include "holvane-desktop-bridge/tokens.h"
#include "testsupport/control_plane.h"
#include "testsupport/http_server.h"
#include "testsupport/service_api.h"

namespace holvane::bridge {
namespace {

using nlohmann::json;
using testsupport::ControlPlane;
using testsupport::HttpServer;
using testsupport::ServiceAPI;

// One user's bridge, serving lines.
class User {
 public:
  // The token goes into the store before the bridge starts, so its first call is already signed in
  // and no browser sign-in is played here.
  User(const ControlPlane& control, const ServiceAPI& service, const std::string& token)
      : run_(control.URL(), service.URL()) {
    run_.Put(kAccessTokenAccount, token);
    p_ = run_.Serve();
  }
  // The bridge reads lines until its input ends, so stdin is closed first; waiting for the exit
  // before that would hang.
  ~User() {
    p_->CloseStdin();
    p_->Wait();
  }

  // The result of one call; a failure fails the test.
  json Ok(const std::string& method, const json& params = json::object()) {
    // A function with a return value cannot use ASSERT, so a failed call is recorded and null
    // returned. A caller that then turns a member of it into a string gets an exception, which
    // ends the test.
    json line = Line(method, params);
    EXPECT_TRUE(line.contains("result")) << method << " " << params.dump() << ": " << line.dump();
    return line.value("result", json());
  }
  // The error of one call, "" when it succeeds.
  std::string Error(const std::string& method, const json& params = json::object()) {
    // A result line has no "error" member and so gives "", which lets tables of expected errors
    // use "" for success.
    return Line(method, params).value("error", "");
  }

 private:
  json Line(const std::string& method, const json& params) {
    // The ids count 1, 2, 3 for each user, and the answer must carry the id just sent, so a line
    // left over from an earlier call is noticed. An unreadable answer is recorded as a failure and
    // read as an empty object.
    std::string id = std::to_string(++n_);
    std::string got = testing::Call(*p_, json{{"id", id}, {"method", method}, {"params", params}}.dump());
    auto v = ParseJson(got);
    EXPECT_TRUE(v && v->value("id", "") == id) << got;
    return v ? *v : json::object();
  }

  // p_ is declared after run_ and is therefore destroyed before it, so the process handle goes
  // before the run it was started from.
  testing::BridgeRun run_;
  std::unique_ptr<testsupport::ChildProcess> p_;
  int n_ = 0;
};

// The members are built in the order they stand: the servers, the control plane on the first, then
// the service API, which needs both its server and the control plane. Reordering them would hand
// out objects not yet built.
class ServiceFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::PrepareProcess(); }

  void SetUp() override { control_.AddUser("user-2", "Bo", {"bo-token"}); }

  HttpServer controlServer_, serviceServer_;
  ControlPlane control_{controlServer_};
  ServiceAPI service_{serviceServer_, control_};
};

TEST_F(ServiceFlow, ALobbyIsMadeJoinedAndTalkedIn) {
  User ann(control_, service_, ControlPlane::kUserToken), bo(control_, service_, "bo-token");

  std::string lobby = ann.Ok("lobbies.create", {{"name", "Crew"}})["lobby"]["id"];
  std::string text = ann.Ok("rooms.create", {{"lobby_id", lobby}, {"name", "general"}, {"type", "text"}})["room"]["id"];
  // Without a "type" the room becomes a voice room, and the answer carries the VPN namespace made
  // for it.
  json voice = ann.Ok("rooms.create", {{"lobby_id", lobby}, {"name", "Talk"}})["room"];
  EXPECT_EQ(voice["type"], "voice");
  EXPECT_FALSE(voice["vpn_namespace"].get<std::string>().empty());

  // Names are as long as the desktop's field lets them be: 80 characters,
  // whatever their bytes.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  // The character 周 takes three bytes in UTF-8: 80 of them are 240 bytes and pass, while 81 plain
  // "n" are 81 bytes and fail. A limit counted in bytes would fail the first row.
  for (const auto& [name, error] : std::vector<std::pair<std::string, std::string>>{
           {repeat("周", 80), ""},
           {repeat("周", 81), "name is too long"},
           {repeat("n", 80), ""},
           {repeat("n", 81), "name is too long"},
       }) {
    // The two accepted names leave Ann with two more lobbies. Bo's list further down still has one
    // entry, as it shows the lobbies he is a member of.
    EXPECT_EQ(ann.Error("lobbies.create", {{"name", name}}), error) << name;
    EXPECT_EQ(ann.Error("rooms.update", {{"room_id", text}, {"name", name}}), error) << name;
  }
  // The accepted names were really applied to the room, so its name is put back here.
  ann.Ok("rooms.update", {{"room_id", text}, {"name", "general"}});

  // Bo joins by the invite's code, once it is the right one.
  json invite = ann.Ok("lobbies.invite", {{"lobby_id", lobby}});
  std::string code = invite["code"];
  EXPECT_EQ(bo.Error("lobbies.join", {{"lobby_id", lobby}, {"code", "wrong"}}), "invalid or expired invite code");
  // The refused code must not have made Bo a member, which the refused member list shows.
  EXPECT_EQ(bo.Error("lobbies.members", {{"lobby_id", lobby}}), "not a member of this lobby");
  bo.Ok("lobbies.join", {{"lobby_id", lobby}, {"code", code}});
  json lobbies = bo.Ok("lobbies.list")["lobbies"];
  ASSERT_EQ(lobbies.size(), 1u);
  EXPECT_EQ(lobbies[0]["lobby"]["name"], "Crew");
  EXPECT_EQ(lobbies[0]["member"]["role"], "member");
  EXPECT_EQ(lobbies[0]["rooms"].size(), 2u);
  // One use, although two joins were tried: the one with the wrong code does not count.
  EXPECT_EQ(service_.Invites(lobby).at(0).uses, 1);

  // Only owners and admins change rooms.
  EXPECT_EQ(bo.Error("rooms.create", {{"lobby_id", lobby}, {"name", "mine"}}), "only owners and admins may do that");
  EXPECT_EQ(bo.Error("rooms.update", {{"room_id", text}, {"name", "x"}}), "only owners and admins may do that");
  EXPECT_EQ(ann.Ok("rooms.update", {{"room_id", text}, {"name", "lounge"}, {"position", 3}})["room"]["position"], 3);

  // Messages, paged back from the newest.
  for (int i = 1; i <= 4; i++) ann.Ok("messages.send", {{"room_id", text}, {"content", "m" + std::to_string(i)}});
  // Bo's message is the fifth, after m1 to m4; its id is kept for the deletion below.
  std::string bos = bo.Ok("messages.send", {{"room_id", text}, {"content", "hi all"}})["message"]["id"];
  auto contents = [](const json& page) {
    std::vector<std::string> out;
    for (const auto& m : page["messages"]) out.push_back(m["content"]);
    return out;
  };
  // A page holds the newest messages but lists them oldest first: with a limit of 2, m4 and then
  // "hi all".
  json latest = bo.Ok("messages.list", {{"room_id", text}, {"limit", 2}});
  EXPECT_EQ(contents(latest), (std::vector<std::string>{"m4", "hi all"}));
  // "before" excludes the message it names: going back from m4, the next two are m2 and m3.
  json older = bo.Ok("messages.list", {{"room_id", text}, {"before", latest["messages"][0]["id"]}, {"limit", 2}});
  EXPECT_EQ(contents(older), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_EQ(contents(bo.Ok("messages.list", {{"room_id", text}})).size(), 5u);

  // Attachments name files of the room.
  EXPECT_EQ(ann.Error("messages.send", {{"room_id", text}, {"attachments", {"nope"}}}), "unknown attachment nope");
  auto file = service_.AddFile(text, "user-1", "notes.txt", "text/plain", 12);
  // A message may have attachments and no content. The list of ids comes back as a JSON text
  // inside a string, not as an array, hence the escaped quotes below.
  json withFile = ann.Ok("messages.send", {{"room_id", text}, {"attachments", {file.id}}})["message"];
  EXPECT_EQ(withFile["attachments"], "[\"" + file.id + "\"]");
  EXPECT_EQ(bo.Ok("files.list", {{"room_id", text}})["files"][0]["filename"], "notes.txt");

  // A member deletes their own messages; an owner anyone's.
  std::string anns = latest["messages"][0]["id"];
  EXPECT_EQ(bo.Error("messages.delete", {{"room_id", text}, {"message_id", anns}}),
            "only its author, owners and admins may do that");
  ann.Ok("messages.delete", {{"room_id", text}, {"message_id", bos}});
  // The newest message is the one with the file, sent without content, so the page of one holds
  // one empty text.
  EXPECT_EQ(contents(bo.Ok("messages.list", {{"room_id", text}, {"limit", 1}})), std::vector<std::string>{""});

  // Presence: in the voice room, then gone.
  bo.Ok("presence.update", {{"voice_room_id", voice["id"]}});
  // Asks as Ann on every call, so that Bo's presence is seen by another member and is current. An
  // unknown user gives null, which equals neither true nor false.
  auto memberOf = [&](const std::string& user) {
    json members = ann.Ok("lobbies.members", {{"lobby_id", lobby}})["members"];
    for (const auto& m : members) {
      if (m["user_id"] == user) return m;
    }
    return json();
  };
  EXPECT_EQ(memberOf("user-2")["online"], true);
  EXPECT_EQ(memberOf("user-2")["voice_room_id"], voice["id"]);
  // Ann has made many calls but sent no presence update: using the API does not put a user online.
  EXPECT_EQ(memberOf("user-1")["online"], false);
  EXPECT_EQ(bo.Error("presence.update", {{"voice_room_id", text}}), "unknown voice room");
  bo.Ok("presence.leave");
  EXPECT_EQ(memberOf("user-2")["online"], false);

  // The room goes with its messages.
  ann.Ok("rooms.delete", {{"room_id", text}});
  EXPECT_EQ(bo.Error("messages.list", {{"room_id", text}}), "room not found");
}

TEST_F(ServiceFlow, ProfilesAndDevicesAtTheControlPlane) {
  User ann(control_, service_, ControlPlane::kUserToken);
  auto pc = control_.AddDevice(ControlPlane::kUserID, "key-pc", "pc");
  // Bo's device is here to be left out of Ann's list and to be refused when she tries to revoke
  // it.
  control_.AddDevice("user-2", "key-bo", "bo's");

  EXPECT_EQ(ann.Ok("profile.update", {{"display_name", " Ann "}})["user"]["display_name"], "Ann");
  // Profiles come in the order asked for, and the unknown "nobody" is left out without an error,
  // so three ids give two profiles.
  json profiles = ann.Ok("profiles.lookup", {{"user_ids", {"user-2", "nobody", "user-1"}}})["profiles"];
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0], (json{{"display_name", "Bo"}, {"id", "user-2"}}));
  EXPECT_EQ(profiles[1]["display_name"], "Ann");
  EXPECT_EQ(ann.Error("profile.update", {{"display_name", " "}}), "display_name is required");

  json devices = ann.Ok("devices.list")["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "pc");
  EXPECT_TRUE(devices[0]["revoked_at"].is_null());
  EXPECT_EQ(ann.Error("devices.revoke", {{"id", "dev-2"}}), "device not found");  // another user's
  EXPECT_FALSE(ann.Ok("devices.revoke", {{"id", pc.id}})["device"]["revoked_at"].is_null());
  // A revoked device stays in the list with its time set; it does not disappear.
  EXPECT_FALSE(ann.Ok("devices.list")["devices"][0]["revoked_at"].is_null());
}

}  // namespace
}  // namespace holvane::bridge
