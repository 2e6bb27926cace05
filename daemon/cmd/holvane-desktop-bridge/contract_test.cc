// The bridge's whole contract with the desktop shell and the page: every
// one of its methods, in the order of the shared list, through one running
// program against the stand-in control plane, service API, file storage
// and daemon, each with the params the page sends. Each answer carries
// exactly the members its callers read, or the error it is known by.
#include <gtest/gtest.h>

#include <functional>

#include "bridgeproto/methods.h"
#include "holvane-desktop-bridge/files_testing.h"
#include "holvane-desktop-bridge/methods.h"
#include "ipc/key.h"
#include "testsupport/fake_daemon.h"

namespace holvane::bridge {
namespace {

using nlohmann::json;

// The members of a result object, sorted and joined by ","; "[array]" or
// the value's dump when it is not an object.
std::string membersOf(const json& result) {
  if (result.is_array()) return "[array]";
  if (!result.is_object()) return result.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::string out;
  // The test on `out` leaves the comma off before the first key: {"b": 1, "a": 2} gives "a,b".
  for (const auto& k : keys) out += (out.empty() ? "" : ",") + k;
  return out;
}

// Names() is compared with a sorted copy of the shared list, so a missing, surplus or misspelt
// method fails here. The order of the shared list itself is checked in the next test.
TEST(BridgeContract, TheTableHoldsExactlyTheSharedNames) {
  MethodTable table;
  RegisterMethods(table);
  std::vector<std::string> want(bridgeproto::kBridgeMethods.begin(), bridgeproto::kBridgeMethods.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(table.Names(), want);
}

class BridgeContractRun : public testing::RoomFilesTest {
 protected:
  void SetUp() override {
    RoomFilesTest::SetUp();
    // Signed out: auth.exchange signs in.
    run_.Store().Delete(kCredentialService, kAccessTokenAccount);
    auto key = ipc::LoadOrCreateKey(run_.IPCKeyFile());
    ASSERT_TRUE(key) << key.error().Text();
    daemon_ = std::make_unique<testsupport::FakeDaemon>(run_.DaemonSocket(), *key);
    ASSERT_TRUE(daemon_->Started());
  }

  std::unique_ptr<testsupport::FakeDaemon> daemon_;
};

TEST_F(BridgeContractRun, EveryMethodAnswersItsMembers) {
  // These records exist before the program starts, and the rows below refer to them by id. The
  // message and the device are there to be deleted and revoked, while the stored file is both
  // attached to a message and downloaded.
  auto lobby = service_.AddLobby(testsupport::ControlPlane::kUserID, "Contract");
  auto voiceRoom = service_.AddRoom(lobby.id, "Talk", "voice");
  auto message = service_.AddMessage(room_, testsupport::ControlPlane::kUserID, "to delete");
  auto stored = service_.AddFileWithContent(room_, testsupport::ControlPlane::kUserID, "notes.txt", "text/plain", "n");
  auto device = control_.AddDevice(testsupport::ControlPlane::kUserID, std::string(44, 'A'), "old laptop");
  std::string upload = localFile("report.PDF", "%PDF-1.4 contract");
  downloads();

  // What earlier answers hand on to later params.
  json begun, invite, created;
  // One call and what its answer must look like. A row with null `params` only holds its place in
  // the shared order; the loop skips it, and the call is made by hand after the loop.
  struct Row {
    std::string method;
    // A function rather than a value, because some params depend on earlier answers: auth.exchange
    // reads `begun`, which is still empty while this table is being built.
    std::function<json()> params;
    std::string want;  // the result's members (membersOf), or "error: <text>"
    // Where check copies the result for later use. It points at a local declared before the table,
    // which outlives every call.
    json* keep = nullptr;
  };
  // Wraps params that are known in advance. The value is captured by copy, so the temporary passed
  // in may go away.
  auto fixed = [](json p) { return [p] { return p; }; };
  const Row rows[] = {
      {"auth.begin", fixed(json::object()), "github_url,google_url", &begun},
      {"auth.magic", fixed({{"email", "ana@example.com"}}), "expires_in,retry_after,sent"},
      {"auth.exchange",
       [&] {
         // "code_challenge=" is 15 characters long, so find plus 15 is where the challenge starts.
         // The substring runs to the end of the link, which works because the challenge is the
         // last thing in it.
         std::string url = begun.value("google_url", "");
         std::string challenge = url.substr(url.find("code_challenge=") + 15);
         // The code is issued for the challenge that auth.begin just handed out, so it fits the
         // verifier that the running program has stored.
         return json{{"code", control_.IssueLoginCode(challenge)}};
       },
       "authenticated,device_enrolled,user_id"},
      {"auth.status", fixed(json::object()), "authenticated,profile"},
      {"auth.logout", nullptr, ""},  // last of all, below
      {"profile.update", fixed({{"display_name", "Ana"}}), "user"},
      {"profiles.lookup", fixed({{"user_ids", {"user-1", " ", 7}}}), "profiles"},
      {"lobbies.list", fixed(json::object()), "lobbies"},
      {"lobbies.create", fixed({{"name", "New crew"}}), "lobby,member,rooms", &created},
      {"lobbies.join", nullptr, ""},  // after the invite, below
      {"lobbies.invite", fixed({{"lobby_id", lobby.id}}), "code,expires_at,lobby_id,max_uses", &invite},
      {"lobbies.members", fixed({{"lobby_id", lobby.id}}), "members"},
      {"presence.update", fixed({{"voice_room_id", voiceRoom.id}}), "presence"},
      {"presence.leave", fixed(json::object()), "ok"},
      {"rooms.create", fixed({{"lobby_id", lobby.id}, {"name", "random"}, {"type", "text"}}), "room"},
      {"rooms.update", fixed({{"room_id", voiceRoom.id}, {"name", "Voice"}, {"position", 2}}), "room"},
      {"rooms.delete", fixed({{"room_id", voiceRoom.id}}), "ok"},
      {"messages.list", fixed({{"room_id", room_}, {"limit", 20}}), "messages"},
      {"messages.send", fixed({{"room_id", room_}, {"content", "hello"}, {"attachments", {stored.id}}}), "message"},
      {"messages.delete", fixed({{"room_id", room_}, {"message_id", message.id}}), "ok"},
      {"files.list", fixed({{"room_id", room_}}), "files"},
      {"files.download", fixed({{"room_id", room_}, {"file_id", stored.id}, {"filename", "notes.txt"}}), "saved_path"},
      {"files.upload", fixed({{"room_id", room_}, {"path", upload}}), "file_id,filename,size_bytes"},
      {"daemon.snapshot", fixed(json::object()), "daemon_available,peers,status,voice"},
      {"daemon.profile", fixed(json::object()), "daemon_available,profile"},
      {"diagnostics.ping", fixed(json::object()), "ok,rtt_ms"},
      {"diagnostics.force_derp", fixed({{"public_key", std::string(44, 'B')}, {"reason", ""}}), "ok"},
      {"devices.list", fixed(json::object()), "devices"},
      {"devices.revoke", fixed({{"id", device.id}}), "device"},
      {"network.connect", fixed(json::object()), "ok"},
      {"network.disconnect", fixed(json::object()), "ok"},
      {"network.enter", fixed({{"network_id", voiceRoom.id}}), "ok"},
      {"network.leave", fixed(json::object()), "ok"},
      {"voice.join", fixed(json::object()), "ok"},
      {"voice.join_network",
       fixed({{"network_id", "net-1"}, {"mode", "push_to_talk"}, {"threshold_dbfs", -40}, {"hangover_ms", 250.7}}),
       "ok"},
      {"voice.leave", fixed(json::object()), "ok"},
      {"voice.mute", fixed({{"muted", true}}), "ok"},
      {"voice.deafen", fixed({{"deafened", false}}), "ok"},
      {"voice.input_mode", fixed({{"mode", "loud"}}), "error: invalid voice input mode"},
      {"voice.ptt", fixed({{"pressed", true}}), "ok"},
      {"voice.devices", fixed(json::object()), "capture,playback"},
      {"voice.set_devices", fixed({{"capture_id", ""}, {"playback_id", "speakers"}}), "ok"},
  };
  // The table follows the shared list, name by name.
  ASSERT_EQ(std::size(rows), bridgeproto::kBridgeMethods.size());
  // The fatal size check above keeps `i` within both lists. A new shared method therefore needs a
  // row here, at the same position.
  for (size_t i = 0; i < std::size(rows); i++) EXPECT_EQ(rows[i].method, bridgeproto::kBridgeMethods[i]);

  // One program answers every row, so what a call leaves behind is there for the next. The order
  // matters: auth.exchange needs the verifier from auth.begin, and rooms.delete comes after the
  // rows that use the voice room, apart from network.enter, which only passes its id on.
  auto program = run_.Serve();
  int id = 0;
  auto call = [&](const std::string& method, const json& params) {
    // The id goes up before use, so the first request is "1". Afterwards `id` still names the
    // latest request, which is what check compares the answer with.
    std::string line =
        testing::Call(*program, json{{"id", std::to_string(++id)}, {"method", method}, {"params", params}}.dump());
    auto v = ParseJson(line);
    EXPECT_TRUE(v && v->is_object()) << method << ": " << line;
    // A line that cannot be parsed becomes an empty object, so check goes on to report the missing
    // id and result under the method's name.
    return v ? *v : json::object();
  };
  auto check = [&](const Row& row, const json& params) {
    SCOPED_TRACE(row.method);
    json line = call(row.method, params);
    EXPECT_EQ(line.value("id", ""), std::to_string(id));
    if (row.want.starts_with("error: ")) {
      // The whole answer is compared, so an extra member beside the error fails too. substr(7)
      // drops the "error: " mark: "error: invalid voice input mode" leaves "invalid voice input
      // mode".
      EXPECT_EQ(line.dump(), json({{"id", std::to_string(id)}, {"error", row.want.substr(7)}}).dump());
      return;
    }
    // A fatal assertion inside a lambda leaves only the lambda, so the rows after a failed one
    // still run.
    ASSERT_TRUE(line.contains("result")) << line.dump();
    EXPECT_FALSE(line.contains("error")) << line.dump();
    const json& result = line["result"];
    // The joined names must be equal, so a member too many fails just as a missing one does.
    EXPECT_EQ(membersOf(result), row.want) << line.dump();
    // What the members' callers branch on.
    if (result.contains("ok")) {
      EXPECT_EQ(result["ok"], true) << line.dump();
    }
    if (result.contains("daemon_available")) {
      EXPECT_EQ(result["daemon_available"], true) << line.dump();
    }
    if (result.contains("authenticated")) {
      // Both answers carry the member; only after auth.logout must it be false.
      EXPECT_EQ(result["authenticated"], row.method != "auth.logout");
    }
    // A copy, since `line` ends with this call.
    if (row.keep != nullptr) *row.keep = line["result"];
  };
  for (const Row& row : rows) {
    // Skips auth.logout and lobbies.join, whose params are null.
    if (row.params) check(row, row.params());
  }
  // The code comes from the answer to lobbies.invite, kept in `invite`, and the lobby is the one
  // that the invite was made for.
  check({"lobbies.join", nullptr, "lobby,member,rooms"}, {{"lobby_id", lobby.id}, {"code", invite.value("code", "")}});
  // Runs after every other call because it ends the session that the rows before it rely on.
  check({"auth.logout", nullptr, "authenticated"}, json::object());
  EXPECT_FALSE(created.empty());

  // End of input is the program's signal to finish, and it must then exit with status 0.
  program->CloseStdin();
  EXPECT_EQ(program->Wait(), 0);
}

}  // namespace
}  // namespace holvane::bridge
