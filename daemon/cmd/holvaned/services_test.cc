// The RPC adapters and the dispatcher, served in process on a real IPC
// socket, so that the test sees both the replies and the daemon record.
#include "holvaned/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "holvane/v1/daemon.grpc.pb.h"
#include "holvane/v1/diagnostics.grpc.pb.h"
#include "holvane/v1/media.grpc.pb.h"
#include "holvaned/testing.h"
#include "ipc/grpc_conn.h"
#include "ipc/key.h"
#include "ipc/listener.h"
#include "media/hooks.h"
#include "routing/testing.h"

namespace holvane::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::ControlPlane;
using testsupport::Reply;

// Serves the daemon's gRPC services in process behind an authenticated IPC socket in a temporary
// folder and calls them through real client stubs. SetUp makes the key, the listener, the server
// and the serving thread, then dials one channel that the three stubs share. The tests send
// requests through these stubs and compare the replies with d_, the same record the services work
// on. RPC handlers run on other threads, so the tests take connMu when they touch the voice and
// connection fields directly. TearDown undoes the set-up from the listener inwards.
class ServedDaemon : public testing::DaemonTest {
 protected:
  // A failed ASSERT returns from here at once and leaves the later members null, which is why
  // TearDown checks each one before using it.
  void SetUp() override {
    DaemonTest::SetUp();
    auto key = ipc::LoadOrCreateKey(tmp_.Join("ipc.key"));
    ASSERT_TRUE(key);
    key_ = *key;
    // The socket exists before the serving thread starts, so the dial further down finds it even
    // if that thread has not run yet.
    auto listener = ipc::ListenAuthenticated(tmp_.Join("holvaned.sock"), key_);
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_ = std::move(*listener);
    // No port is added to this builder. Connections reach the server through ServeGRPC, which is
    // given the authenticated listener.
    grpc::ServerBuilder builder;
    services_ = registerGRPCServices(builder, d_);
    server_rpc_ = builder.BuildAndStart();
    // The thread uses listener_ and server_rpc_ through this, so both must stay alive until it is
    // joined. The result is dropped because TearDown ends the serving by closing the listener.
    serving_ = std::thread([this] { (void)ipc::ServeGRPC(*listener_, *server_rpc_); });
    auto ch = ipc::DialChannel(Context::Background(), tmp_.Join("holvaned.sock"), key_);
    ASSERT_TRUE(ch) << ch.error().Text();
    svc_ = v1::DaemonService::NewStub(*ch);
    diag_ = v1::DaemonDiagnosticsService::NewStub(*ch);
    voice_ = v1::DaemonVoiceService::NewStub(*ch);
  }

  // Closing the listener is what lets ServeGRPC return, so it comes before the join, which would
  // otherwise wait without end. The server is shut down last, when the thread no longer uses it. A
  // std::thread destroyed while still joinable would terminate the whole test program.
  void TearDown() override {
    if (listener_) listener_->Close();
    if (serving_.joinable()) serving_.join();
    if (server_rpc_) server_rpc_->Shutdown();
  }

  // A call with a bounded wait, so that a daemon that never answers fails
  // the test instead of hanging it.
  template <typename Stub, typename Req, typename Resp>
  grpc::Status call(Stub& stub, grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Req&, Resp*), const Req& req,
                    Resp* resp) {
    grpc::ClientContext ctx;
    // The deadline is a point in time, not a span, so it is worked out anew for each call. When it
    // passes, the call returns a status that is not OK and the caller's check fails.
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    return (stub.*rpc)(&ctx, req, resp);
  }

  // Sends one choice and returns the result inside the reply. The cast lets numbers outside the
  // enum, such as 7, travel to the adapter. A refused choice must still give an OK call status,
  // which is checked here for all cases.
  v1::OperationResult setInputMode(int mode, double threshold, uint32_t hangover) {
    v1::SetVoiceInputModeRequest req;
    req.set_mode(static_cast<v1::VoiceInputMode>(mode));
    req.set_vad_threshold_dbfs(threshold);
    req.set_vad_hangover_ms(hangover);
    v1::SetVoiceInputModeResponse resp;
    EXPECT_TRUE(call(*voice_, &v1::DaemonVoiceService::Stub::SetVoiceInputMode, req, &resp).ok());
    return resp.result();
  }

  // The defaulted comparison is exact, also for the threshold, so a value that lost its last digit
  // on the way would count as different.
  struct Stored {
    std::string mode;
    double threshold;
    Duration hangover;
    bool operator==(const Stored&) const = default;
  };
  // Copies the three fields under one lock, so they belong to the same moment.
  Stored stored() {
    std::lock_guard lk(d_.connMu);
    return {d_.voiceInputMode, d_.voiceVADThreshold, d_.voiceVADHangover};
  }

  ipc::IPCKey key_{};
  std::unique_ptr<ipc::AuthListener> listener_;
  // Declared before the server and so destroyed after it: the server must not outlive the services
  // registered with it.
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_rpc_;
  std::thread serving_;
  std::unique_ptr<v1::DaemonService::Stub> svc_;
  std::unique_ptr<v1::DaemonDiagnosticsService::Stub> diag_;
  std::unique_ptr<v1::DaemonVoiceService::Stub> voice_;
};

// The checks run mode, threshold, hangover; a refused choice stores
// nothing, and the adapter's zeros are the defaults.
TEST_F(ServedDaemon, VoiceInputModeChoices) {
  // The untouched record differs from the defaults of -45 dBFS and 300 ms, so a refusal that
  // stored the defaults would show.
  const Stored initial{"", 0, Duration(0)};
  struct Case {
    const char* name;
    int mode;
    double threshold;
    uint32_t hangover;
    const char* error;  // "" when accepted
    // The cases share one daemon and run in order, so a refused case expects what the last
    // accepted one left. The five refusals after "both lower bounds" therefore all want open_mic,
    // -60 and 100 ms; moving a case changes what its neighbours must expect.
    Stored want;        // what the record holds afterwards
  } cases[] = {
      {"mode unspecified", 0, -50, 500, "invalid voice input mode", initial},
      {"mode outside the table, bad threshold too", 7, -70, 500, "invalid voice input mode", initial},
      {"zeros are the defaults", 1, 0, 0, "", {"voice_activity", -45, 300ms}},
      {"both upper bounds", 2, -20, 2000, "", {"push_to_talk", -20, 2000ms}},
      {"both lower bounds", 3, -60, 100, "", {"open_mic", -60, 100ms}},
      {"below the threshold", 1, -60.5, 300, "threshold_dbfs must be between -60 and -20", {"open_mic", -60, 100ms}},
      {"above the threshold", 1, -19.999, 300, "threshold_dbfs must be between -60 and -20", {"open_mic", -60, 100ms}},
      {"not a number", 1, std::nan(""), 300, "threshold_dbfs must be between -60 and -20", {"open_mic", -60, 100ms}},
      {"hangover too long", 1, -30, 2001, "hangover_ms must be between 100 and 2000", {"open_mic", -60, 100ms}},
      {"hangover too short", 1, -30, 99, "hangover_ms must be between 100 and 2000", {"open_mic", -60, 100ms}},
      // The threshold travels as a decimal text and comes back exact.
      {"a threshold with many digits", 1, -42.123456789012345, 250, "", {"voice_activity", -42.123456789012345, 250ms}},
      {"next to the bound",
       1,
       std::nextafter(-60.0, 0.0),
       250,
       "",
       {"voice_activity", std::nextafter(-60.0, 0.0), 250ms}},
  };
  // Where a case breaks two rules, the message shows which check came first: mode 7 with threshold
  // -70 must name the mode, not the threshold.
  for (const auto& c : cases) {
    v1::OperationResult r = setInputMode(c.mode, c.threshold, c.hangover);
    EXPECT_EQ(r.ok(), c.error[0] == '\0') << c.name;
    EXPECT_EQ(r.error_message(), c.error) << c.name;
    // The code stays empty for refusals too; callers get the text alone.
    EXPECT_EQ(r.error_code(), "") << c.name;
    // The value next to the bound lies about 7e-15 above -60, so it survives only if the text form
    // keeps every digit of the double.
    EXPECT_EQ(stored(), c.want) << c.name;
  }
}

// Nothing has connected yet, so the replies must be built from a record without a connection: the
// daemon runs, and what describes a connection is empty or zero.
TEST_F(ServedDaemon, StatusBeforeConnect) {
  v1::GetStatusResponse resp;
  ASSERT_TRUE(call(*svc_, &v1::DaemonService::Stub::GetStatus, v1::GetStatusRequest(), &resp).ok());
  const v1::DaemonStatus& s = resp.status();
  EXPECT_TRUE(s.running());
  EXPECT_FALSE(s.vpn_active());
  EXPECT_EQ(s.path_summary(), v1::PATH_INACTIVE);
  EXPECT_EQ(s.peer_count(), 0u);
  // The joined text is empty only if all four fields are, so one check covers them.
  EXPECT_EQ(s.ipv4() + s.ipv6() + s.network_id() + s.relay_url(), "");
  EXPECT_FALSE(s.relay_used());
  EXPECT_EQ(s.path_flaps_total(), 0u);
  // Fields that are not set take no bytes, so equal bytes mean that the MTU is the one transport
  // field filled in. A further field with a value would make the two differ.
  v1::TransportStats want;
  want.set_mtu(1280);
  EXPECT_EQ(s.transport().SerializeAsString(), want.SerializeAsString()) << s.transport().ShortDebugString();

  v1::ListPeersResponse peers;
  ASSERT_TRUE(call(*svc_, &v1::DaemonService::Stub::ListPeers, v1::ListPeersRequest(), &peers).ok());
  EXPECT_EQ(peers.peers_size(), 0);
}

// The snapshots show the record as connect and path management leave it:
// the routes' summary and records, with each peer's path telemetry.
TEST_F(ServedDaemon, StatusAndPeersOfAConnection) {
  using namespace routing::testing;
  {
    // The test writes the record itself instead of connecting, and holds the lock that the
    // observing calls expect to be held.
    std::lock_guard lk(d_.connMu);
    d_.table = std::make_shared<routing::Table>();
    // Peer 1 starts on the relay; peer 2 is reached through peer 1.
    d_.table->Replace({Relayed(1), Behind(2, 1)});
    d_.pathState = std::make_shared<PathStateMap>();
    d_.assignedIP4 = "198.18.0.9";
    d_.assignedIP6 = "fd7a:686c:766e::9";
    d_.activeRoom = "net-1";
    d_.vpnActive = true;
    // The first observation notes the starting paths, at second 0. Peer 1 becomes direct only
    // after it, so the change is counted by the second observation and not taken for the starting
    // state.
    d_.observePathTransitionsLocked(clock_.Now());
    d_.table->SetICEReady(TestKey(1), true);
  }
  clock_.Advance(5s);
  {
    std::lock_guard lk(d_.connMu);
    // At second 5 peer 1 is seen to have moved from relay to direct: one transition, and its dwell
    // starts again from here.
    d_.observePathTransitionsLocked(clock_.Now());
  }
  clock_.Advance(7s);

  v1::GetStatusResponse resp;
  ASSERT_TRUE(call(*svc_, &v1::DaemonService::Stub::GetStatus, v1::GetStatusRequest(), &resp).ok());
  const v1::DaemonStatus& s = resp.status();
  EXPECT_TRUE(s.vpn_active());
  EXPECT_EQ(s.ipv4(), "198.18.0.9");
  EXPECT_EQ(s.ipv6(), "fd7a:686c:766e::9");
  EXPECT_EQ(s.network_id(), "net-1");
  EXPECT_EQ(s.peer_count(), 2u);
  // One peer is direct and the other behind it, and the summary names the next hop.
  EXPECT_EQ(s.path_summary(), v1::PATH_NEXT_HOP);
  EXPECT_FALSE(s.relay_used());
  // The total is the sum over the peers: 1 for peer 1 and 0 for peer 2.
  EXPECT_EQ(s.path_flaps_total(), 1u);

  v1::ListPeersResponse peers;
  ASSERT_TRUE(call(*svc_, &v1::DaemonService::Stub::ListPeers, v1::ListPeersRequest(), &peers).ok());
  ASSERT_EQ(peers.peers_size(), 2);
  const v1::ConnectedPeer& direct = peers.peers(0);
  EXPECT_EQ(direct.public_key(), Relayed(1).KeyText());
  EXPECT_EQ(direct.path(), v1::PATH_DIRECT);
  EXPECT_TRUE(direct.direct());
  EXPECT_EQ(direct.path_transitions(), 1u);
  // Counted from the change seen at second 5 to the request at second 12.
  EXPECT_EQ(direct.path_dwell_seconds(), 7);
  const v1::ConnectedPeer& behind = peers.peers(1);
  EXPECT_EQ(behind.path(), v1::PATH_NEXT_HOP);
  EXPECT_EQ(behind.next_hop_public_key(), Relayed(1).KeyText());
  EXPECT_EQ(behind.path_transitions(), 0u);
  // Peer 2 kept its path, so its dwell runs from the first observation: 5 + 7 = 12.
  EXPECT_EQ(behind.path_dwell_seconds(), 12);
}

// The dispatcher's words are exact, and an RPC whose word is known gets
// the dispatcher's own refusal inside its result.
TEST_F(ServedDaemon, UnknownWords) {
  // Words are matched without trimming or folding case, and the refusal repeats them as they came:
  // "ping " keeps its blank, and the empty word leaves nothing after the colon.
  for (const char* word : {"Ping", "ping ", "PING", "bogus", "", "Local_profile"}) {
    ipc::IPCResponse r = d_.HandleIPC(Context::Background(), ipc::IPCRequest{word, {}});
    EXPECT_FALSE(r.OK) << word;
    EXPECT_EQ(r.Error, std::string("unknown command: ") + word);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Data));
  }

  v1::ForceDERPResponse forced;
  // The request leaves the key blank. The call itself succeeds, and the refusal travels in the
  // result.
  ASSERT_TRUE(call(*diag_, &v1::DaemonDiagnosticsService::Stub::ForceDERP, v1::ForceDERPRequest(), &forced).ok());
  EXPECT_FALSE(forced.result().ok());
  // The word is known: the dispatcher refuses the blank key itself.
  EXPECT_EQ(forced.result().error_message(), "public_key required");
}

// The voice RPCs without an engine: an empty status, and the device list
// where listing is not supported (the build without the audio libraries)
// fails inside its result, without lists.
TEST_F(ServedDaemon, VoiceWithoutAnEngine) {
  v1::GetVoiceStatusResponse voiceStatus;
  ASSERT_TRUE(
      call(*voice_, &v1::DaemonVoiceService::Stub::GetVoiceStatus, v1::GetVoiceStatusRequest(), &voiceStatus).ok());
  EXPECT_FALSE(voiceStatus.status().joined());
  EXPECT_EQ(voiceStatus.status().participants_size(), 0);

  v1::VoiceJoinResponse joined;
  ASSERT_TRUE(call(*voice_, &v1::DaemonVoiceService::Stub::VoiceJoin, v1::VoiceJoinRequest(), &joined).ok());
  EXPECT_FALSE(joined.result().ok());
  EXPECT_EQ(joined.result().error_message(), "not in a network; connect and enter-network first");

  media::AudioHooks unsupported;
  // A default device list is how a hook says that listing is not supported.
  unsupported.ListAudioDevices = [] { return media::AudioDeviceList{}; };
  media::AudioHooks previous = media::SetAudioHooks(unsupported);
  v1::ListAudioDevicesResponse devices;
  grpc::Status st =
      call(*voice_, &v1::DaemonVoiceService::Stub::ListAudioDevices, v1::ListAudioDevicesRequest(), &devices);
  // Put back before the first ASSERT, which could leave the test early and hand the replaced hook
  // to later tests.
  media::SetAudioHooks(previous);
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(devices.result().ok());
  EXPECT_EQ(devices.result().error_message(), "audio devices unavailable");
  EXPECT_EQ(devices.capture_size() + devices.playback_size(), 0);
}

// Takes one device through its whole life: not enrolled, refused, enrolled, given a session,
// unenrolled. Each step builds on the state the one before it left.
TEST_F(ServedDaemon, ProfileEnrolmentAndSession) {
  v1::PingResponse pong;
  EXPECT_TRUE(call(*diag_, &v1::DaemonDiagnosticsService::Stub::Ping, v1::PingRequest(), &pong).ok());

  v1::GetLocalProfileResponse before;
  ASSERT_TRUE(call(*svc_, &v1::DaemonService::Stub::GetLocalProfile, v1::GetLocalProfileRequest(), &before).ok());
  EXPECT_EQ(before.profile().public_key(), d_.peerKey());
  EXPECT_FALSE(before.profile().enrolled());

  v1::RefreshSessionResponse none;
  // This refusal is the status of the call itself, whereas EnrollDevice answers OK and puts its
  // refusal in the result.
  grpc::Status refused = call(*svc_, &v1::DaemonService::Stub::RefreshSession, v1::RefreshSessionRequest(), &none);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(refused.error_message(), "device is not enrolled");

  // A refused enrolment still answers a profile, an empty one.
  v1::EnrollDeviceRequest req;
  req.set_access_token(ControlPlane::kUserToken);
  v1::EnrollDeviceResponse missing;
  ASSERT_TRUE(call(*svc_, &v1::DaemonService::Stub::EnrollDevice, req, &missing).ok());
  EXPECT_FALSE(missing.result().ok());
  EXPECT_EQ(missing.result().error_message(), "access_token and user_id required");
  ASSERT_TRUE(missing.has_profile());
  // Zero bytes means that no field is set, not even the public key, which GetLocalProfile gives
  // for a device that is not enrolled.
  EXPECT_EQ(missing.profile().ByteSizeLong(), 0u);

  // The request still holds the access token from the refused attempt, so the user id was all it
  // lacked.
  req.set_user_id(ControlPlane::kUserID);
  req.set_device_name("lab");
  v1::EnrollDeviceResponse enrolled;
  ASSERT_TRUE(call(*svc_, &v1::DaemonService::Stub::EnrollDevice, req, &enrolled).ok());
  EXPECT_TRUE(enrolled.result().ok()) << enrolled.result().error_message();
  EXPECT_EQ(enrolled.profile().public_key(), d_.peerKey());
  EXPECT_TRUE(enrolled.profile().enrolled());
  EXPECT_EQ(enrolled.profile().device_id(), control_.Devices().at(0).id);
  EXPECT_EQ(enrolled.profile().device_name(), "lab");
  EXPECT_EQ(enrolled.profile().user_id(), ControlPlane::kUserID);

  v1::RefreshSessionResponse session;
  ASSERT_TRUE(call(*svc_, &v1::DaemonService::Stub::RefreshSession, v1::RefreshSessionRequest(), &session).ok());
  auto issued = control_.AccessTokens();
  // Exactly one token: neither the refused refresh nor the enrolment may have issued another.
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(session.access_token(), issued[0].token);
  EXPECT_EQ(session.user_id(), ControlPlane::kUserID);
  EXPECT_EQ(session.expires_at(), issued[0].expiresAt);

  v1::UnenrollDeviceResponse gone;
  ASSERT_TRUE(call(*svc_, &v1::DaemonService::Stub::UnenrollDevice, v1::UnenrollDeviceRequest(), &gone).ok());
  EXPECT_TRUE(gone.result().ok());
  // Unenrolling must remove both files, or a later start could find an identity that was given up.
  EXPECT_FALSE(stateHas("device.token"));
  EXPECT_FALSE(stateHas("profile.json"));
}

// A caller that gives up ends the enrolment it started: the control plane
// call is abandoned, and the next enrolment does not wait for it.
TEST_F(ServedDaemon, ACallerThatGoesAwayEndsItsEnrolment) {
  // Only the first enrolment request meets this answer, held back for 120 s. The next one reaches
  // the ordinary control plane.
  server_.ScriptOnce("POST", "/api/devices/enroll", Reply{200, {}, "{}", 120s});
  v1::EnrollDeviceRequest req;
  req.set_access_token(ControlPlane::kUserToken);
  req.set_user_id(ControlPlane::kUserID);

  grpc::ClientContext stalled;
  std::thread first([&] {
    v1::EnrollDeviceResponse resp;
    EXPECT_EQ(svc_->EnrollDevice(&stalled, req, &resp).error_code(), grpc::StatusCode::CANCELLED);
  });
  // The cancel must wait until the control plane has the request. An earlier one could end the
  // call before the enrolment began, and the held answer would then meet the second call.
  ASSERT_TRUE(server_.WaitForRequests(1));
  stalled.TryCancel();
  first.join();

  // Shorter than the enrolment's own limit of 15 s, which would otherwise
  // end the first one.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  v1::EnrollDeviceResponse second;
  ASSERT_TRUE(svc_->EnrollDevice(&ctx, req, &second).ok());
  EXPECT_TRUE(second.result().ok()) << second.result().error_message();
  // One device, from the second call; the abandoned one registered nothing.
  EXPECT_EQ(control_.Devices().size(), 1u);
}

}  // namespace
}  // namespace holvane::daemon
