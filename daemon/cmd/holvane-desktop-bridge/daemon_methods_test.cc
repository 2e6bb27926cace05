// The daemon methods in process, against the stand-in daemon on a real
// authenticated socket: what each line answers, which RPCs it makes, and
// when the cached client is kept, dropped and dialled again.
#include "holvane-desktop-bridge/daemon_methods.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/json_reader.h"
#include "base/private_file.h"
#include "holvane-desktop-bridge/handle.h"
#include "holvane/v1/diagnostics.pb.h"
#include "holvane/v1/media.pb.h"
#include "ipc/key.h"
#include "ipc/paths.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/temp_dir.h"

namespace holvane::bridge {
namespace {

using testsupport::FakeDaemon;
using Reply = FakeDaemon::Reply;
using namespace std::chrono_literals;

// Builds a message from protobuf text format. A typing mistake in the text fails the test with
// that text shown, but the partly filled message is still returned and the test goes on.
template <typename M>
std::shared_ptr<const M> msg(const std::string& text) {
  auto m = std::make_shared<M>();
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << text;
  return m;
}

// The call itself succeeds here, so a refusal made this way sits inside the response, in its
// result field.
Reply replyWith(std::shared_ptr<const google::protobuf::Message> m) {
  Reply r;
  r.response = std::move(m);
  return r;
}

// Fails the RPC itself with a gRPC status, in contrast to replyWith, where an error travels inside
// a successful response.
Reply status(grpc::StatusCode code, std::string message) {
  Reply r;
  r.code = code;
  r.message = std::move(message);
  return r;
}

// The line's result.daemon_available, false when it has none.
bool available(const std::string& line) {
  auto v = ParseJson(line);
  return v && v->contains("result") && v->at("result").value("daemon_available", false);
}

// A healthy call that changes nothing: the connection count shows whether
// it dialled.
constexpr const char* kHealthCheck = R"({"id":"0","method":"network.leave"})";
// Carries the id of kHealthCheck, because the tests compare whole lines.
constexpr const char* kHealthy = R"({"id":"0","result":{"ok":true}})";

// Runs request lines through the parser, the method handler and a real client to a fake daemon on
// a socket in a temporary directory. Members are destroyed in reverse order, so the bridge goes
// first, then the daemon, and the directory that holds the socket and the key goes last.
class DaemonMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bridge finds the key where the daemon keeps it by default.
    ::setenv("XDG_CONFIG_HOME", tmp_.Join("config").c_str(), 1);
    // Needs XDG_CONFIG_HOME set first, or the key would be read from or written to the user's real
    // configuration. The fake daemon gets this same key, so the client's calls are accepted.
    auto key = ipc::LoadOrCreateKey(ipc::DefaultKeyPath());
    ASSERT_TRUE(key) << key.error().Text();
    key_ = *key;
    fake_ = std::make_unique<FakeDaemon>(tmp_.Join("d.sock"), key_);
    ASSERT_TRUE(fake_->Started());
    b_ = NewBridge();
    // NewBridge has not dialled yet, so tests can still change the socket path or the key file
    // before the first request.
    b_->socketPath = fake_->SocketPath();
  }

  // The response line (without its line feed) for one request line.
  std::string call(const std::string& requestLine) {
    auto req = ParseRequest(requestLine);
    EXPECT_TRUE(req) << requestLine;
    // EXPECT_TRUE does not end the function, so this return keeps the failed result from being
    // dereferenced below.
    if (!req) return "";
    std::string line = FormatResponse(handle(*b_, *req));
    line.pop_back();
    return line;
  }
  std::string call(const std::string& method, const std::string& params) {
    return call(R"({"id":"1","method":")" + method + R"(","params":)" + params + "}");
  }

  testsupport::TempDir tmp_{"hvbridge"};
  ipc::IPCKey key_{};
  std::unique_ptr<FakeDaemon> fake_;
  std::unique_ptr<Bridge> b_;
};

// Every daemon method while the daemon cannot be reached, for each way of
// not reaching it.
TEST_F(DaemonMethods, UnreachableDaemon) {
  // One way of making the daemon unreachable; arrange runs on a freshly set up fixture.
  struct Setup {
    const char* name;
    std::function<bool()> arrange;  // false: skip
  };
  // The first row uses the comma operator to assign the path and still return true. The second
  // returns true when remove really deleted a file. The last gives the socket to uid 65534, which
  // needs root, so it returns false for other users.
  const Setup setups[] = {
      {"no socket", [this] { return b_->socketPath = tmp_.Join("none.sock"), true; }},
      {"no key file", [] { return std::filesystem::remove(ipc::DefaultKeyPath()); }},
      {"socket of another uid",
       [this] { return ::geteuid() == 0 && ::chown(fake_->SocketPath().c_str(), 65534, 65534) == 0; }},
  };
  // Requests 4 and 8 have an unknown mode and a missing network id, yet they report the daemon as
  // unavailable, because commands obtain the client before reading parameters. Request 6 shows the
  // opposite order for force_derp, whose key check comes first, and request 7 passes that check
  // and then fails on the client.
  const std::pair<std::string, std::string> lines[] = {
      {R"({"id":"1","method":"daemon.snapshot"})", R"({"id":"1","result":{"daemon_available":false}})"},
      {R"({"id":"2","method":"daemon.profile"})", R"({"id":"2","result":{"daemon_available":false,"enrolled":false}})"},
      {R"({"id":"3","method":"voice.mute","params":{"muted":true}})", R"({"id":"3","error":"daemon unavailable"})"},
      {R"({"id":"4","method":"voice.input_mode","params":{"mode":"loud"}})",
       R"({"id":"4","error":"daemon unavailable"})"},
      {R"({"id":"5","method":"diagnostics.ping"})", R"({"id":"5","error":"daemon unavailable"})"},
      {R"({"id":"6","method":"diagnostics.force_derp"})", R"({"id":"6","error":"public_key required"})"},
      {R"({"id":"7","method":"diagnostics.force_derp","params":{"public_key":"k"}})",
       R"({"id":"7","error":"daemon unavailable"})"},
      {R"({"id":"8","method":"voice.join_network"})", R"({"id":"8","error":"daemon unavailable"})"},
  };
  for (const auto& s : setups) {
    // The old fake must release d.sock before SetUp builds another on the same path; the
    // assignment in SetUp would destroy it only after the new one was constructed. Running SetUp
    // again also restores the key file and the socket path that the previous row changed.
    fake_.reset();
    SetUp();
    if (!s.arrange()) {
      std::cout << "skipping \"" << s.name << "\": needs root\n";
      continue;
    }
    for (const auto& [line, want] : lines) EXPECT_EQ(call(line), want) << s.name;
    // Eight failed requests in a row must leave nothing cached, or a later request would use a
    // client that was never connected.
    EXPECT_EQ(b_->daemon, nullptr) << s.name;
    // The failures come before any RPC, so the fake has recorded no call.
    EXPECT_TRUE(fake_->Calls().empty()) << s.name;
  }
}

// One RPC outcome per row, the line it gives, and whether the cached client
// survives it (by the stand-in's connection count: a redial adds the probe
// and the channel).
TEST_F(DaemonMethods, ErrorMapping) {
  // The flag kept says whether the client must still be cached after the request, which is
  // separate from whether the page sees an error.
  struct Case {
    const char* name;
    const char* rpc;
    Reply reply;
    std::string line;  // the request
    std::string want;
    bool kept;
  };
  // Refusals keep the client: an error or no success in the response, or an INTERNAL or UNKNOWN
  // status that has a message. UNKNOWN without a message and the other codes count as failures of
  // the connection and drop it, and their text gets the rpc error prefix. The two GetStatus rows
  // give the page the same answer but differ in kept, so the drop does not depend on what is
  // answered. The last row shows a refusal of 300 characters cut to 240.
  const Case cases[] = {
      {"refused with a message", "Connect",
       replyWith(msg<v1::ConnectResponse>(R"(result { error_message: "no route" })")),
       R"({"id":"1","method":"network.connect"})", R"({"id":"1","error":"no route"})", true},
      {"refused without one", "Connect", replyWith(msg<v1::ConnectResponse>("result {}")),
       R"({"id":"1","method":"network.connect"})", R"({"id":"1","error":"daemon rejected connect"})", true},
      {"no result at all", "VoiceLeave", replyWith(msg<v1::VoiceLeaveResponse>("")),
       R"({"id":"1","method":"voice.leave"})", R"({"id":"1","error":"daemon rejected voice-leave"})", true},
      {"internal with a message", "GetLocalProfile", status(grpc::StatusCode::INTERNAL, "profile unreadable"),
       R"({"id":"1","method":"daemon.profile"})", R"({"id":"1","error":"profile unreadable"})", true},
      {"unknown with a message", "ListPeers", status(grpc::StatusCode::UNKNOWN, "peers <&> lost"),
       R"({"id":"1","method":"daemon.snapshot"})", R"({"id":"1","error":"peers <&> lost"})", true},
      {"unknown without one", "GetLocalProfile", status(grpc::StatusCode::UNKNOWN, ""),
       R"({"id":"1","method":"daemon.profile"})", R"({"id":"1","error":"rpc error: code = Unknown desc = "})", false},
      {"unauthenticated", "Ping", status(grpc::StatusCode::UNAUTHENTICATED, "token expired"),
       R"({"id":"1","method":"diagnostics.ping"})",
       R"({"id":"1","error":"rpc error: code = Unauthenticated desc = token expired"})", false},
      {"unavailable", "SetMute", status(grpc::StatusCode::UNAVAILABLE, "shutting down"),
       R"({"id":"1","method":"voice.mute"})",
       R"({"id":"1","error":"rpc error: code = Unavailable desc = shutting down"})", false},
      {"deadline exceeded", "GetVoiceStatus", status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"),
       R"({"id":"1","method":"daemon.snapshot"})",
       R"({"id":"1","error":"rpc error: code = DeadlineExceeded desc = slow"})", false},
      {"status refused during a snapshot", "GetStatus", status(grpc::StatusCode::INTERNAL, "busy"),
       R"({"id":"1","method":"daemon.snapshot"})", R"({"id":"1","result":{"daemon_available":false}})", true},
      {"status failed during a snapshot", "GetStatus", status(grpc::StatusCode::PERMISSION_DENIED, "no"),
       R"({"id":"1","method":"daemon.snapshot"})", R"({"id":"1","result":{"daemon_available":false}})", false},
      {"no audio devices", "ListAudioDevices",
       replyWith(msg<v1::ListAudioDevicesResponse>(R"(result { error_message: "audio devices unavailable" })")),
       R"({"id":"1","method":"voice.devices"})", R"({"id":"1","error":"audio devices unavailable"})", true},
      {"a long refusal", "ForceDERP",
       replyWith(msg<v1::ForceDERPResponse>("result { error_message: \"" + std::string(300, 'x') + "\" }")),
       R"({"id":"1","method":"diagnostics.force_derp","params":{"public_key":"k"}})",
       R"({"id":"1","error":")" + std::string(240, 'x') + "\"}", true},
  };
  for (const auto& c : cases) {
    // Makes sure a client is cached before the connections are counted; after a row that dropped
    // it, this is where the redial happens.
    ASSERT_EQ(call(kHealthCheck), kHealthy);
    size_t before = fake_->Connections();
    fake_->Script(c.rpc, c.reply);
    EXPECT_EQ(call(c.line), c.want) << c.name;
    // A leftover reply would disturb later rows. The failing ListPeers reply, for example, would
    // end the deadline exceeded snapshot before it reached GetVoiceStatus.
    fake_->ClearScripts();
    EXPECT_EQ(call(kHealthCheck), kHealthy);
    // The failing request does not redial by itself; the health check just before this line does.
    // Starting from 2 connections, a kept client leaves 2 and a dropped one gives 4.
    EXPECT_EQ(fake_->Connections(), c.kept ? before : before + 2) << c.name;
  }
}

// Calls RefreshSession on the client directly and passes the outcomes to dropDaemon by hand, going
// through a refusal, a failed RPC and a success. The first reply is a successful RPC without a
// user id, which the client itself turns into a refusal.
TEST_F(DaemonMethods, RefreshSessionWithoutUserIDIsARefusal) {
  fake_->Script("RefreshSession", replyWith(msg<v1::RefreshSessionResponse>(R"(access_token: "jwt" expires_at: 9)")));
  auto c = daemonClient(*b_);
  ASSERT_TRUE(c);
  auto session = (*c)->RefreshSession();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Text(), "daemon returned an invalid session");
  // Goes through the template overload, which does nothing for a success and passes the error on
  // otherwise. The error is a DaemonError, so the cached client stays.
  dropDaemon(*b_, *c, session);
  EXPECT_EQ(b_->daemon, *c);

  fake_->Script("RefreshSession", status(grpc::StatusCode::UNAUTHENTICATED, "device revoked"));
  // The same client can be used again because the refusal did not close it.
  session = (*c)->RefreshSession();
  ASSERT_FALSE(session);
  // The gRPC code survives as a typed error, so a caller can tell a revoked device from other
  // failures without reading the text.
  const auto* rpc = session.error().As<client::RPCStatus>();
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->code, grpc::StatusCode::UNAUTHENTICATED);
  // This time the error is no DaemonError and c is still the cached client, so it is closed and
  // forgotten. The test's own reference in c keeps the object alive.
  dropDaemon(*b_, *c, session);
  EXPECT_EQ(b_->daemon, nullptr);

  fake_->Script("RefreshSession",
                replyWith(msg<v1::RefreshSessionResponse>(R"(access_token: "jwt" user_id: "u" expires_at: -5)")));
  // Dials again, since the cache is empty.
  auto fresh = daemonClient(*b_);
  ASSERT_TRUE(fresh);
  auto ok = (*fresh)->RefreshSession();
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->AccessToken, "jwt");
  EXPECT_EQ(ok->UserID, "u");
  // A negative expiry is passed through as it came; the client makes no check of its range.
  EXPECT_EQ(ok->ExpiresAt, -5);
}

// The command methods' requests, each read after the client was obtained.
TEST_F(DaemonMethods, CommandsSendTheirParameters) {
  // The RPC texts leave out fields at their default value, so SetMute() means muted is false: the
  // string "true" is not accepted as a boolean. Ids lose their surrounding spaces, and an absent
  // reason is sent as diagnostic-force-derp. For the hangover, 250.9 becomes 250, 4294967296.5
  // wraps to 0 and vanishes from the text, and -1 becomes 4294967295. The value 1e300 also gives
  // 4294967295, the low 32 bits of the largest int64_t.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"method":"network.connect"})", "Connect()"},
      {R"({"method":"network.disconnect"})", "Disconnect()"},
      {R"({"method":"network.enter","params":{"network_id":" net-1 "}})", R"(EnterNetwork(network_id: "net-1"))"},
      {R"({"method":"network.leave"})", "LeaveNetwork()"},
      {R"({"method":"voice.join"})", "VoiceJoin()"},
      {R"({"method":"voice.leave"})", "VoiceLeave()"},
      {R"({"method":"voice.mute","params":{"muted":true}})", "SetMute(muted: true)"},
      {R"({"method":"voice.mute","params":{"muted":"true"}})", "SetMute()"},
      {R"({"method":"voice.deafen","params":{"deafened":true}})", "SetDeafen(deafened: true)"},
      {R"({"method":"voice.ptt","params":{"pressed":true}})", "SetPushToTalk(pressed: true)"},
      {R"({"method":"voice.input_mode","params":{"mode":"open_mic"}})",
       "SetVoiceInputMode(mode: VOICE_INPUT_MODE_OPEN_MIC vad_threshold_dbfs: -45 vad_hangover_ms: 300)"},
      {R"({"method":"voice.input_mode","params":{"mode":"voice_activity","threshold_dbfs":-30.5,"hangover_ms":250.9}})",
       "SetVoiceInputMode(mode: VOICE_INPUT_MODE_VOICE_ACTIVITY vad_threshold_dbfs: -30.5 vad_hangover_ms: 250)"},
      {R"({"method":"voice.input_mode","params":{"mode":"push_to_talk","hangover_ms":4294967296.5}})",
       "SetVoiceInputMode(mode: VOICE_INPUT_MODE_PUSH_TO_TALK vad_threshold_dbfs: -45)"},
      {R"({"method":"voice.input_mode","params":{"mode":"push_to_talk","hangover_ms":-1}})",
       "SetVoiceInputMode(mode: VOICE_INPUT_MODE_PUSH_TO_TALK vad_threshold_dbfs: -45 vad_hangover_ms: 4294967295)"},
      {R"({"method":"voice.input_mode","params":{"mode":"push_to_talk","hangover_ms":1e300}})",
       "SetVoiceInputMode(mode: VOICE_INPUT_MODE_PUSH_TO_TALK vad_threshold_dbfs: -45 vad_hangover_ms: 4294967295)"},
      {R"({"method":"voice.set_devices","params":{"capture_id":"mic","playback_id":""}})",
       R"(SetAudioDevices(capture_id: "mic"))"},
      {R"({"method":"diagnostics.force_derp","params":{"public_key":" pk "}})",
       R"(ForceDERP(peer_public_key: "pk" reason: "diagnostic-force-derp"))"},
      {R"({"method":"diagnostics.force_derp","params":{"public_key":"pk","reason":"test"}})",
       R"(ForceDERP(peer_public_key: "pk" reason: "test"))"},
  };
  // The requests carry no id, so the responses have none either.
  for (const auto& [line, rpc] : cases) {
    fake_->ClearCalls();
    EXPECT_EQ(call(line), R"({"result":{"ok":true}})") << line;
    // Compares the whole list, so an extra RPC fails the row too. The first row also dials, which
    // shows that dialling adds no recorded call.
    EXPECT_EQ(fake_->CallTexts(), std::vector<std::string>{rpc}) << line;
  }
  // An unknown mode is turned down on the client's side: the page gets an error although the fake
  // saw no call.
  fake_->ClearCalls();
  EXPECT_EQ(call(R"({"method":"voice.input_mode","params":{"mode":"loud"}})"),
            R"({"error":"invalid voice input mode"})");
  EXPECT_TRUE(fake_->Calls().empty());
  EXPECT_NE(b_->daemon, nullptr);  // a refusal keeps the connection
}

// The join first reads the status and the voice status and then sends just the steps that are
// needed, in a fixed order: leave voice, leave the other network, connect, enter, set the input
// mode, join voice. When voice is already joined in the wanted network, the two reads are all it
// does.
TEST_F(DaemonMethods, JoinVoiceNetworkDecidesFromTheStartState) {
  // The RPC list is compared in order, because leaving must come before entering and the input
  // mode before joining voice.
  struct Case {
    const char* name;
    std::string status;  // GetStatusResponse.status
    bool joined;
    std::string params;
    std::vector<std::string> rpcs;
    std::string want;
  };
  const std::string ok = R"({"result":{"ok":true}})";
  // The mode step with both numbers absent from the request, filled in from the defaults of -45
  // dBFS and 300 ms.
  const std::string mode =
      "SetVoiceInputMode(mode: VOICE_INPUT_MODE_OPEN_MIC vad_threshold_dbfs: -45 vad_hangover_ms: 300)";
  // Being in the wanted network without voice still sends EnterNetwork again. Numbers without a
  // mode send no SetVoiceInputMode, because the bridge passes no preferences then. An unknown mode
  // is found only when its step is reached, so the old network has been left and the new one
  // entered by the time the error comes back, and VoiceJoin is not sent. A network id of spaces is
  // trimmed to nothing and refused before the first RPC.
  const Case cases[] = {
      {"in voice in that network",
       R"(vpn_active: true network_id: "B")",
       true,
       R"({"network_id":"B"})",
       {"GetStatus()", "GetVoiceStatus()"},
       ok},
      {"in voice elsewhere",
       R"(vpn_active: true network_id: "A")",
       true,
       R"({"network_id":"B"})",
       {"GetStatus()", "GetVoiceStatus()", "VoiceLeave()", "LeaveNetwork()", R"(EnterNetwork(network_id: "B"))",
        "VoiceJoin()"},
       ok},
      {"in that network without voice",
       R"(vpn_active: true network_id: "B")",
       false,
       R"({"network_id":"B"})",
       {"GetStatus()", "GetVoiceStatus()", R"(EnterNetwork(network_id: "B"))", "VoiceJoin()"},
       ok},
      {"VPN down",
       "",
       false,
       R"({"network_id":" B "})",
       {"GetStatus()", "GetVoiceStatus()", "Connect()", R"(EnterNetwork(network_id: "B"))", "VoiceJoin()"},
       ok},
      {"elsewhere with the VPN down",
       R"(network_id: "A")",
       false,
       R"({"network_id":"B","mode":"open_mic"})",
       {"GetStatus()", "GetVoiceStatus()", "LeaveNetwork()", "Connect()", R"(EnterNetwork(network_id: "B"))", mode,
        "VoiceJoin()"},
       ok},
      {"numbers given",
       R"(vpn_active: true)",
       false,
       R"({"network_id":"B","mode":"voice_activity","threshold_dbfs":-50,"hangover_ms":250.9})",
       {"GetStatus()", "GetVoiceStatus()", R"(EnterNetwork(network_id: "B"))",
        "SetVoiceInputMode(mode: VOICE_INPUT_MODE_VOICE_ACTIVITY vad_threshold_dbfs: -50 vad_hangover_ms: 250)",
        "VoiceJoin()"},
       ok},
      {"a hangover beyond 32 bits",
       R"(vpn_active: true network_id: "B")",
       false,
       R"({"network_id":"B","mode":"push_to_talk","hangover_ms":4294967296.5})",
       {"GetStatus()", "GetVoiceStatus()", R"(EnterNetwork(network_id: "B"))",
        "SetVoiceInputMode(mode: VOICE_INPUT_MODE_PUSH_TO_TALK vad_threshold_dbfs: -45)", "VoiceJoin()"},
       ok},
      {"numbers without a mode",
       R"(vpn_active: true)",
       false,
       R"({"network_id":"B","hangover_ms":5})",
       {"GetStatus()", "GetVoiceStatus()", R"(EnterNetwork(network_id: "B"))", "VoiceJoin()"},
       ok},
      {"an unknown mode",
       R"(vpn_active: true network_id: "A")",
       false,
       R"({"network_id":"B","mode":"loud"})",
       {"GetStatus()", "GetVoiceStatus()", "LeaveNetwork()", R"(EnterNetwork(network_id: "B"))"},
       R"({"error":"invalid voice input mode"})"},
      {"no network id",
       R"(vpn_active: true)",
       false,
       R"({"network_id":"  "})",
       {},
       R"({"error":"join-voice-network: network id required"})"},
  };
  for (const auto& c : cases) {
    // Each row replaces the replies of the one before, so the start state comes from the row alone
    // and not from the RPCs that earlier joins sent.
    fake_->Script("GetStatus", replyWith(msg<v1::GetStatusResponse>("status { running: true " + c.status + " }")));
    fake_->Script("GetVoiceStatus",
                  replyWith(msg<v1::GetVoiceStatusResponse>(c.joined ? "status { joined: true }" : "status {}")));
    // The cached client carries over between rows, but the recorded calls must not.
    fake_->ClearCalls();
    EXPECT_EQ(call(R"({"method":"voice.join_network","params":)" + c.params + "}"), c.want) << c.name;
    EXPECT_EQ(fake_->CallTexts(), c.rpcs) << c.name;
  }

  // A failing step ends the join with its text.
  fake_->Script("GetStatus", replyWith(msg<v1::GetStatusResponse>("status { running: true vpn_active: true }")));
  fake_->Script("GetVoiceStatus", replyWith(msg<v1::GetVoiceStatusResponse>("status {}")));
  // The network is refused after the two reads. The expected list ends with EnterNetwork, so
  // neither VoiceJoin nor any step to undo the work follows.
  fake_->Script("EnterNetwork",
                replyWith(msg<v1::EnterNetworkResponse>(R"(result { error_message: "network not found" })")));
  fake_->ClearCalls();
  EXPECT_EQ(call(R"({"method":"voice.join_network","params":{"network_id":"B"}})"), R"({"error":"network not found"})");
  EXPECT_EQ(fake_->CallTexts(),
            (std::vector<std::string>{"GetStatus()", "GetVoiceStatus()", R"(EnterNetwork(network_id: "B"))"}));
}

TEST_F(DaemonMethods, ABrokenConnectionIsDroppedAndTheNextRequestDialsAgain) {
  // The first request dials, which sets the baseline of two connections for the counts below.
  EXPECT_EQ(call(kHealthCheck), kHealthy);
  EXPECT_EQ(fake_->Connections(), 2u);  // the probe and the channel
  Reply drop;
  drop.dropConnections = true;
  // Scripted for one call, so the fake breaks the connection on this ping and answers normally
  // afterwards.
  fake_->ScriptOnce("Ping", drop);
  std::string failed = call(R"({"id":"2","method":"diagnostics.ping"})");
  // Compares the start of the line only, since the text after desc comes from the transport. A
  // match at position 0 means the line begins with the prefix.
  EXPECT_EQ(failed.rfind(R"({"id":"2","error":"rpc error: code = Unavailable desc = )", 0), 0u) << failed;
  EXPECT_EQ(b_->daemon, nullptr);
  // The same health check that passed before the break passes again on a newly dialled client,
  // adding two connections to make four.
  EXPECT_EQ(call(kHealthCheck), kHealthy);
  EXPECT_EQ(fake_->Connections(), 4u);

  // A daemon that went away and came back on the same path.
  fake_->Stop();
  // The two snapshots give the same answer by different ways. The first fails in Status on the
  // cached client, whose daemon is gone, and drops it; the second finds no client and fails to
  // dial.
  EXPECT_EQ(call(R"({"id":"4","method":"daemon.snapshot"})"), R"({"id":"4","result":{"daemon_available":false}})");
  EXPECT_EQ(call(R"({"id":"5","method":"daemon.snapshot"})"), R"({"id":"5","result":{"daemon_available":false}})");
  // The failed dial left nothing cached, so the next request simply dials the restarted daemon,
  // which brings the count from four to six.
  ASSERT_TRUE(fake_->Start());
  EXPECT_EQ(call(R"({"id":"6","method":"daemon.profile"})"),
            R"({"id":"6","result":{"daemon_available":true,"profile":{"public_key":"","enrolled":false}}})");
  EXPECT_EQ(fake_->Connections(), 6u);
}

// A wrong key does not stop the dial. It shows up at the first RPC, which is why the error is an
// RPC status and not "daemon unavailable".
TEST_F(DaemonMethods, AWrongKeyFailsTheFirstCallAndTheNextRequestDialsAgain) {
  ipc::IPCKey other = key_;
  // Changing one bit is enough for a key that has the right form but does not match the daemon's.
  other[0] ^= 1;
  // Written before the first request, because the bridge reads the key file when it dials.
  ASSERT_TRUE(WritePrivateFile(ipc::DefaultKeyPath(), ipc::FormatKey(other)));
  std::string failed = call(R"({"id":"1","method":"voice.deafen"})");
  EXPECT_EQ(failed.rfind(R"({"id":"1","error":"rpc error: code = Unavailable desc = )", 0), 0u) << failed;
  // The failure is no refusal, so the client made with the wrong key is dropped; if it stayed
  // cached, putting the right key back would not help.
  EXPECT_EQ(b_->daemon, nullptr);
  EXPECT_EQ(fake_->Connections(), 0u);  // the probe passed without an answer from the daemon
  EXPECT_TRUE(fake_->Calls().empty());

  // With the right key back in place the next request dials and succeeds.
  ASSERT_TRUE(WritePrivateFile(ipc::DefaultKeyPath(), ipc::FormatKey(key_)));
  EXPECT_EQ(call(R"({"id":"2","method":"voice.deafen"})"), R"({"id":"2","result":{"ok":true}})");
  // Both connections come from this second dial, as the fake counted none for the first.
  EXPECT_EQ(fake_->Connections(), 2u);
}

// Checks the pointer comparison in dropDaemon under load: many requests fail on the same old
// client, and the late ones must not close the client that replaced it.
TEST_F(DaemonMethods, ConcurrentSnapshotsDuringADropEndWithOneClient) {
  // Caches a client first, so that the threads share one from the start; this accounts for the
  // first two connections.
  ASSERT_TRUE(available(call(R"({"method":"daemon.snapshot"})")));
  // Every snapshot waits in ListPeers, so all twenty are in flight when the
  // first of them breaks the connection; they then fail together, while
  // others already dial again.
  Reply slow, drop;
  // The breaking reply comes after 100 ms, well inside the 300 ms that the others wait, so they
  // are still in flight when the connection goes.
  slow.delay = 300ms;
  drop.delay = 100ms;
  drop.dropConnections = true;
  fake_->Script("ListPeers", slow);
  // Takes one ListPeers call; the others get the slow reply.
  fake_->ScriptOnce("ListPeers", drop);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; i++) {
    // The second round runs after the break, so it needs the new client. The answers are not
    // checked here, since which snapshots fail is a matter of timing.
    threads.emplace_back([&] {
      for (int round = 0; round < 2; round++) call(R"({"method":"daemon.snapshot"})");
    });
  }
  for (auto& t : threads) t.join();
  // One drop, one redial: nobody closed the newer client.
  EXPECT_EQ(fake_->Connections(), 4u);
  ASSERT_NE(b_->daemon, nullptr);
  // One more snapshot must succeed on the very same client, which shows that the cached one is
  // open and not merely present.
  auto cached = b_->daemon;
  EXPECT_TRUE(available(call(R"({"method":"daemon.snapshot"})")));
  EXPECT_EQ(b_->daemon, cached);
  EXPECT_EQ(fake_->Connections(), 4u);
}

// The delay gives the round trip a known lower bound. No upper bound is checked, because a busy
// machine may take longer.
TEST_F(DaemonMethods, PingGivesWholeMilliseconds) {
  Reply slow;
  slow.delay = 30ms;
  fake_->Script("Ping", slow);
  auto v = ParseJson(call(R"({"method":"diagnostics.ping"})"));
  ASSERT_TRUE(v);
  const auto& rtt = v->at("result").at("rtt_ms");
  // A fraction such as 30.4 would fail here; the handler cuts the duration to whole milliseconds
  // before it builds the value.
  EXPECT_TRUE(rtt.is_number_integer()) << rtt;
  // Cutting off the fraction cannot take a round trip of at least 30 ms below 30.
  EXPECT_GE(rtt.get<int64_t>(), 30);
  EXPECT_EQ(v->at("result").at("ok"), true);
}

// The status records inside the results, byte for byte: record members in
// their own order, the results' members sorted.
TEST_F(DaemonMethods, RecordsAsThePageReceivesThem) {
  // The largest unsigned 64-bit number stands in the last counter, because it would lose digits if
  // it passed through a double on its way to JSON.
  fake_->Script("GetStatus", replyWith(msg<v1::GetStatusResponse>(R"(status {
    running: true vpn_active: true ipv4: "100.64.0.2" ipv6: "fd7a::2" network_id: "net-1" peer_count: 2
    relay_used: true relay_url: "https://relay.example/derp" path_summary: PATH_DEGRADED path_flaps_total: 7
    transport { mtu: 1280 ice_sent_packets: 1 ice_recv_packets: 2 ice_recv_drops: 3 ice_send_errors: 4
      ice_recv_errors: 5 ice_probe_sent: 6 ice_probe_ack_sent: 7 ice_probe_ack_received: 8 ice_probe_timeouts: 9
      ice_probe_invalid: 10 ice_max_packet_bytes: 11 derp_sent_packets: 12 derp_recv_packets: 13 derp_recv_drops: 14
      derp_suppressed_packets: 15 derp_send_errors: 16 derp_recv_errors: 17 derp_max_packet_bytes: 18446744073709551615 }
  })")));
  // The first peer fills the optional fields, and the second leaves most of them out. Path 99 is
  // no known enum value and comes out as an empty string, and a latency of 1.0 is written as 1.
  fake_->Script("ListPeers", replyWith(msg<v1::ListPeersResponse>(R"(
    peers { public_key: "k1=" name: "desk" ipv4: "100.64.0.3" ipv6: "fd7a::3" direct: true path: PATH_DIRECT
      endpoint: "ice" candidate_endpoint: "203.0.113.5:41641" relay_url: "https://relay.example/derp"
      next_hop_public_key: "k9=" latency_ms: 12.5 last_seen_seconds: 1700000000 last_error: "probe timeout"
      path_transitions: 5 path_dwell_seconds: 30 flapping: true user_id: "u1" display_name: "Ann <&>" }
    peers { public_key: "k2=" path: 99 latency_ms: 1.0 })")));
  // The participant has no jitter, which the result must still show as 0.
  fake_->Script("GetVoiceStatus", replyWith(msg<v1::GetVoiceStatusResponse>(R"(status {
    joined: true muted: true network_id: "net-1" codec: "opus" input_mode: VOICE_INPUT_MODE_PUSH_TO_TALK
    local_speaking: true
    participants { public_key: "k1=" speaking: true packets_rx: 10 packets_tx: 20 loss_percent: 2.5 secure: true }
  })")));
  fake_->Script(
      "GetLocalProfile",
      replyWith(msg<v1::GetLocalProfileResponse>(
          R"(profile { public_key: "pk=" enrolled: true device_id: "d1" device_name: "laptop" user_id: "u1" })")));
  fake_->Script("ListAudioDevices", replyWith(msg<v1::ListAudioDevicesResponse>(R"(result { ok: true }
    capture { id: "mic-1" name: "Mic" is_default: true } playback { id: "spk" name: "Speakers" })")));

  // The members daemon_available, peers, status and voice are in sorted order, while the records
  // keep their own. The network id appears twice in the status, as network_id and room_id. The
  // second peer lacks keys such as user_id, endpoint and flapping but keeps its empty name and
  // addresses. Characters such as < and & are written as they are, not as escapes.
  EXPECT_EQ(
      call(R"({"id":"1","method":"daemon.snapshot"})"),
      R"({"id":"1","result":{"daemon_available":true,"peers":[)"
      R"({"public_key":"k1=","user_id":"u1","display_name":"Ann <&>","name":"desk","ip4":"100.64.0.3","ip6":"fd7a::3",)"
      R"("direct":true,"path":"direct","endpoint":"ice","candidate_endpoint":"203.0.113.5:41641",)"
      R"("relay_url":"https://relay.example/derp","next_hop":"k9=","latency_ms":12.5,"last_seen_secs":1700000000,)"
      R"("last_error":"probe timeout","path_transitions":5,"path_dwell_secs":30,"flapping":true},)"
      R"({"public_key":"k2=","name":"","ip4":"","ip6":"","direct":false,"path":"","latency_ms":1,)"
      R"("last_seen_secs":0,"path_transitions":0,"path_dwell_secs":0}],)"
      R"("status":{"running":true,"vpn_active":true,"ip4":"100.64.0.2","ip6":"fd7a::2","network_id":"net-1",)"
      R"("room_id":"net-1","peer_count":2,"relay_used":true,"relay_url":"https://relay.example/derp",)"
      R"("path_summary":"degraded","path_flaps_total":7,"transport":{"mtu":1280,"ice_sent_packets":1,)"
      R"("ice_recv_packets":2,"ice_recv_drops":3,"ice_send_errors":4,"ice_recv_errors":5,"ice_probe_sent":6,)"
      R"("ice_probe_ack_sent":7,"ice_probe_ack_received":8,"ice_probe_timeouts":9,"ice_probe_invalid":10,)"
      R"("ice_max_packet_bytes":11,"derp_sent_packets":12,"derp_recv_packets":13,"derp_recv_drops":14,)"
      R"("derp_suppressed_packets":15,"derp_send_errors":16,"derp_recv_errors":17,)"
      R"("derp_max_packet_bytes":18446744073709551615}},)"
      R"("voice":{"joined":true,"muted":true,"deafened":false,"network_id":"net-1","codec":"opus",)"
      R"("participants":[{"public_key":"k1=","speaking":true,"packets_rx":10,"packets_tx":20,"loss_percent":2.5,)"
      R"("jitter_ms":0,"secure":true}],"input_mode":"push_to_talk","local_speaking":true,"transmitting":false}}})");
  EXPECT_EQ(call(R"({"id":"2","method":"daemon.profile"})"),
            R"({"id":"2","result":{"daemon_available":true,"profile":{"public_key":"pk=","enrolled":true,)"
            R"("device_id":"d1","device_name":"laptop","user_id":"u1"}}})");
  // The devices result has no wrapper such as ok or daemon_available; the two lists are the whole
  // result.
  EXPECT_EQ(call(R"({"id":"3","method":"voice.devices"})"),
            R"({"id":"3","result":{"capture":[{"id":"mic-1","name":"Mic","is_default":true}],)"
            R"("playback":[{"id":"spk","name":"Speakers","is_default":false}]}})");

  // Everything empty: omitted keys absent, the others present and empty.
  fake_->ClearScripts();
  // The response holds no status record at all, which must still give a full record of zeros and
  // empty strings rather than an error.
  fake_->Script("GetStatus", replyWith(msg<v1::GetStatusResponse>("")));
  fake_->Script("ListAudioDevices", replyWith(msg<v1::ListAudioDevicesResponse>("result { ok: true }")));
  // Empty lists are treated differently: peers is present as an empty array, while the voice
  // record leaves out participants, along with its network id, codec and input mode. Flags such as
  // joined and transmitting are present even when false.
  EXPECT_EQ(call(R"({"id":"4","method":"daemon.snapshot"})"),
            R"({"id":"4","result":{"daemon_available":true,"peers":[],)"
            R"("status":{"running":false,"vpn_active":false,"ip4":"","ip6":"","peer_count":0,"relay_used":false,)"
            R"("relay_url":"","path_summary":"","path_flaps_total":0,"transport":{"mtu":0,"ice_sent_packets":0,)"
            R"("ice_recv_packets":0,"ice_recv_drops":0,"ice_send_errors":0,"ice_recv_errors":0,"ice_probe_sent":0,)"
            R"("ice_probe_ack_sent":0,"ice_probe_ack_received":0,"ice_probe_timeouts":0,"ice_probe_invalid":0,)"
            R"("ice_max_packet_bytes":0,"derp_sent_packets":0,"derp_recv_packets":0,"derp_recv_drops":0,)"
            R"("derp_suppressed_packets":0,"derp_send_errors":0,"derp_recv_errors":0,"derp_max_packet_bytes":0}},)"
            R"("voice":{"joined":false,"muted":false,"deafened":false,"local_speaking":false,"transmitting":false}}})");
  // Only the public key and enrolled remain in an empty profile. Here enrolled sits inside the
  // profile, unlike in the answer for an unreachable daemon.
  EXPECT_EQ(call(R"({"id":"5","method":"daemon.profile"})"),
            R"({"id":"5","result":{"daemon_available":true,"profile":{"public_key":"","enrolled":false}}})");
  // Both lists are present as empty arrays, so the page can go through them without checking for a
  // missing key.
  EXPECT_EQ(call(R"({"id":"6","method":"voice.devices"})"), R"({"id":"6","result":{"capture":[],"playback":[]}})");
}

}  // namespace
}  // namespace holvane::bridge
