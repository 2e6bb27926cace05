// holvane-ipc: requests from field=value arguments, replies as JSON, and
// the program against the real holvaned and the stand-in control plane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json_writer.h"
#include "base/private_file.h"
#include "holvane/v1/daemon.pb.h"
#include "holvane/v1/media.pb.h"
#include "testsupport/child_process.h"
#include "testsupport/control_plane.h"
#include "testsupport/daemon_process.h"
#include "testsupport/http_server.h"
#include "testsupport/ipc_client/rpc_call.h"
#include "testsupport/test_ca.h"

namespace holvane::testsupport {
namespace {

namespace fs = std::filesystem;

std::string jsonText(const google::protobuf::Message& m) { return EncodeJson(MessageJson(m)).value(); }

// The name must be a known RPC, since the lookup is dereferenced unchecked. The debug text leaves
// out plain fields that hold their default value.
Result<std::string> built(const char* rpc, std::vector<std::string> args) {
  auto req = BuildRequest(*FindRPC(rpc), args);
  if (!req) return Fail(req.error());
  return (*req)->ShortDebugString();
}

// Requests and errors are compared in the same column, so each case pins down both the outcome and
// its exact text. An enum value may be given by short name, full name or number, and an unknown
// number such as 9 is kept. Only the first "=" splits an argument, so "access_token=a=b" gives
// "a=b". An empty device_name is accepted but does not show in the text. 4294967296 is one more
// than a 32-bit unsigned field can hold.
TEST(IPCClient, RequestsFromArguments) {
  struct Case {
    const char* rpc;
    std::vector<std::string> args;
    std::string want;  // the request, or the error's text
  } cases[] = {
      {"SetVoiceInputMode",
       {"mode=open_mic", "vad_threshold_dbfs=-60.5", "vad_hangover_ms=250"},
       "mode: VOICE_INPUT_MODE_OPEN_MIC vad_threshold_dbfs: -60.5 vad_hangover_ms: 250"},
      {"SetVoiceInputMode", {"mode=1"}, "mode: VOICE_INPUT_MODE_VOICE_ACTIVITY"},
      {"SetVoiceInputMode", {"mode=VOICE_INPUT_MODE_PUSH_TO_TALK"}, "mode: VOICE_INPUT_MODE_PUSH_TO_TALK"},
      {"SetVoiceInputMode", {"mode=9"}, "mode: 9"},
      {"EnrollDevice", {"access_token=a=b", "device_name="}, R"(access_token: "a=b")"},
      {"SetMute", {"muted=true"}, "muted: true"},
      {"GetStatus", {}, ""},
      {"SetMute", {"mutted=true"}, R"(SetMute has no field "mutted" (fields: muted))"},
      {"GetStatus", {"x=1"}, R"(GetStatus has no field "x" (fields: none))"},
      {"SetMute", {"muted"}, "field=value expected: muted"},
      {"SetMute", {"muted=yes"}, "muted: yes is not true or false"},
      {"SetVoiceInputMode", {"mode=loud"}, "mode: loud is not a value of VoiceInputMode"},
      {"SetVoiceInputMode", {"vad_hangover_ms=4294967296"}, "vad_hangover_ms: 4294967296 is out of range"},
      {"SetVoiceInputMode", {"vad_threshold_dbfs=-6x"}, "vad_threshold_dbfs: -6x is not a number"},
  };
  for (const auto& c : cases) {
    auto got = built(c.rpc, c.args);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.rpc << " " << c.args.size();
  }
  EXPECT_EQ(FindRPC("Bogus"), nullptr);
  // The count is exact, so adding or removing an RPC means changing it here.
  EXPECT_EQ(RPCNames().size(), 21u);
}

// Replies show fields that were never set, with their default values, so a reader of the JSON
// finds the same keys every time.
TEST(IPCClient, RepliesAsJSON) {
  v1::GetStatusResponse status;
  status.mutable_status()->set_running(true);
  status.mutable_status()->set_path_summary(v1::PATH_NEXT_HOP);
  status.mutable_status()->mutable_transport()->set_mtu(1280);
  status.mutable_status()->mutable_transport()->set_derp_max_packet_bytes(UINT64_MAX);
  std::string text = jsonText(status);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // check. The middle of the transport object is left unchecked, so new counters there do not
  // break the test.
  EXPECT_EQ(text.rfind(R"({"status":{"running":true,"vpn_active":false,"ipv4":"","ipv6":"","network_id":"",)"
                       R"("peer_count":0,"relay_used":false,"relay_url":"","path_summary":"next-hop",)"
                       R"("transport":{"mtu":1280,"ice_sent_packets":0,)",
                       0),
            0u)
      << text;
  // The largest 64-bit value must come out digit for digit and without quotes; passing through a
  // double would round it.
  EXPECT_NE(text.find(R"("derp_max_packet_bytes":18446744073709551615},"path_flaps_total":0}})"), std::string::npos)
      << text;

  // A message field that was never set is null, unlike one that is set but holds only defaults,
  // which is written out in full.
  EXPECT_EQ(jsonText(v1::GetStatusResponse()), R"({"status":null})");

  v1::GetVoiceStatusResponse voice;
  voice.mutable_status()->set_input_mode(v1::VOICE_INPUT_MODE_OPEN_MIC);
  voice.mutable_status()->add_participants()->set_jitter_ms(1.5);
  // Enum values lose their prefix and become lower case, here "open_mic". Repeated messages are
  // written with all their defaults too.
  EXPECT_EQ(jsonText(voice), R"({"status":{"joined":false,"muted":false,"deafened":false,"network_id":"","codec":"",)"
                             R"("participants":[{"public_key":"","speaking":false,"packets_rx":0,"packets_tx":0,)"
                             R"("loss_percent":0,"jitter_ms":1.5,"secure":false}],"input_mode":"open_mic",)"
                             R"("local_speaking":false,"transmitting":false}})");

  // A result counts by its ok flag, even when it carries an error message. A reply type without a
  // result, such as GetStatusResponse, counts as a success.
  v1::ConnectResponse refused;
  refused.mutable_result()->set_error_message("no");
  EXPECT_FALSE(ResultOK(refused));
  refused.mutable_result()->set_ok(true);
  EXPECT_TRUE(ResultOK(refused));
  EXPECT_TRUE(ResultOK(v1::GetStatusResponse()));
}

// The program as the end-to-end tests and the labs run it.
class IPCProgram : public ::testing::Test {
 protected:
  // The token registered here is the one that AccountRoundTrip enrols with. Nothing can be asked
  // of the daemon until it is ready, so a failure here ends the test and shows the daemon's
  // output.
  void SetUp() override {
    control_.AddUser("u1", "U One", {"u1-token"});
    ASSERT_TRUE(daemon_.Ready()) << daemon_.Output();
  }

  struct Run {
    int status;
    std::string out, err;
  };
  // Finds the daemon by the defaults, as a user's shell would.
  Run ipc(std::vector<std::string> args) {
    ChildProcess p(HOLVANE_IPC_PATH, args, daemon_.ClientEnv());
    auto status = p.Wait();
    // A program that gave no exit status is reported as -1, which matches none of the statuses the
    // tests expect.
    return {status.value_or(-1), p.Stdout(), p.Stderr()};
  }

  // Gives the permission bits alone, without the file type. A file that cannot be examined gives
  // 0, so a missing file fails a comparison with 0600.
  unsigned mode(const std::string& name) {
    struct stat st {};
    return ::stat((fs::path(daemon_.StateDir()) / name).c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  // The order of these members matters: the control plane needs the server, and the daemon needs
  // the control plane's URL. Destruction runs the other way, so the daemon goes before the
  // services it talks to.
  HttpServer server_;
  ControlPlane control_{server_};
  DaemonProcess daemon_{
      {.binary = HOLVANED_PATH, .controlURL = control_.URL(), .env = {{"SSL_CERT_FILE", TestCA::Shared().CertFile()}}}};
};

// A fresh daemon answers before any enrolment or connection: it is running, but no tunnel is
// active. An empty list of peers is written as [], not null or left out, and the output ends in a
// newline.
TEST_F(IPCProgram, StatusBeforeConnect) {
  Run status = ipc({"GetStatus"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto s = nlohmann::json::parse(status.out)["status"];
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["vpn_active"], false);
  EXPECT_EQ(s["path_summary"], "inactive");
  EXPECT_EQ(s["transport"]["mtu"], 1280);
  Run peers = ipc({"ListPeers"});
  EXPECT_EQ(peers.out, R"({"peers":[]})"
                       "\n");
}

// The steps build on each other: enrolment stores the device's files, the refresh uses that
// enrolment, and unenrolling removes it, after which the same refresh must fail.
TEST_F(IPCProgram, AccountRoundTrip) {
  Run enrolled = ipc({"EnrollDevice", "access_token=u1-token", "user_id=u1", "device_name=lab"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  auto reply = nlohmann::json::parse(enrolled.out);
  EXPECT_EQ(reply["result"]["ok"], true);
  EXPECT_EQ(reply["profile"]["enrolled"], true);
  EXPECT_EQ(reply["profile"]["user_id"], "u1");
  EXPECT_EQ(reply["profile"]["device_name"], "lab");
  EXPECT_EQ(mode("device.token"), 0600u);
  EXPECT_EQ(mode("profile.json"), 0600u);

  Run session = ipc({"RefreshSession"});
  ASSERT_EQ(session.status, 0) << session.err;
  auto issued = control_.AccessTokens();
  // Exactly one token was issued, so the one printed can be compared with the control plane's own
  // record.
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(session.out)["access_token"], issued[0].token);

  // The test writes this file itself, so that unenrolling has all three files to remove and the
  // check below means something for each.
  ASSERT_TRUE(WritePrivateFile(fs::path(daemon_.StateDir()) / "token", "jwt\n"));
  Run gone = ipc({"UnenrollDevice"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out, R"({"result":{"ok":true,"error_code":"","error_message":""}})"
                      "\n");
  for (const char* f : {"device.token", "profile.json", "token"}) {
    EXPECT_FALSE(fs::exists(fs::path(daemon_.StateDir()) / f)) << f;
  }

  // A failed RPC exits with 1, leaves standard output empty and puts the reason on standard error,
  // so a script reading the output never mistakes an error for a reply.
  Run notEnrolled = ipc({"RefreshSession"});
  EXPECT_EQ(notEnrolled.status, 1);
  EXPECT_EQ(notEnrolled.out, "");
  EXPECT_EQ(notEnrolled.err, "holvane-ipc: rpc error: code = Unauthenticated desc = device is not enrolled\n");
}

// Status 0 is a good reply, 1 a call that failed, 2 a command line that could not be turned into a
// request, and 3 a reply whose result is not ok.
TEST_F(IPCProgram, ExitStatuses) {
  // The value -60.5 is a valid number, so the request is built and sent; the daemon refuses it for
  // being just below -60. The reply is still printed in full, and only the status tells of the
  // refusal.
  Run refused = ipc({"SetVoiceInputMode", "mode=1", "vad_threshold_dbfs=-60.5"});
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.out,
            R"({"result":{"ok":false,"error_code":"","error_message":"threshold_dbfs must be between -60 and -20"}})"
            "\n");

  // Socket and key file are named outright here, where the other calls rely on the defaults from
  // the environment. An empty reply prints as {}.
  Run pinged = ipc({"-socket", daemon_.Socket(), "-ipc-key", daemon_.KeyFile(), "Ping"});
  EXPECT_EQ(pinged.status, 0) << pinged.err;
  EXPECT_EQ(pinged.out, "{}\n");

  EXPECT_EQ(ipc({"Bogus"}).status, 2);
  EXPECT_EQ(ipc({"SetMute", "muted=yes"}).status, 2);
  Run none = ipc({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("GetStatus ListPeers Connect"), std::string::npos) << none.err;

  // Stopping the daemon comes last, since the calls above need it running. With nobody listening,
  // the program exits with 1 and names the socket it tried.
  ASSERT_EQ(daemon_.Stop(), 0);
  Run down = ipc({"Ping"});
  EXPECT_EQ(down.status, 1);
  EXPECT_THAT(down.err, ::testing::StartsWith("holvane-ipc: dial unix " + daemon_.Socket()));
}

}  // namespace
}  // namespace holvane::testsupport
