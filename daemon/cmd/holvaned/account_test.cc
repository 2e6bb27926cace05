// The real holvaned enrolling against the stand-in control plane: what
// concurrent callers and a stop in the middle of an enrolment leave behind.
#include <gtest/gtest.h>

#include <thread>

#include "base/private_file.h"
#include "holvane/v1/daemon.grpc.pb.h"
#include "ipc/grpc_conn.h"
#include "ipc/key.h"
#include "ipc/status_records.h"
#include "testsupport/control_plane.h"
#include "testsupport/daemon_process.h"
#include "testsupport/http_server.h"
#include "testsupport/test_ca.h"

namespace holvane::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::ControlPlane;
using testsupport::DaemonProcess;
using testsupport::Reply;

class Account : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.Ready()) << daemon_.Output(); }

  std::unique_ptr<v1::DaemonService::Stub> stub() {
    auto key = ipc::LoadKey(daemon_.KeyFile());
    EXPECT_TRUE(key);
    auto ch = ipc::DialChannel(Context::Background(), daemon_.Socket(), key ? *key : ipc::IPCKey{});
    EXPECT_TRUE(ch) << (ch ? "" : ch.error().Text());
    return ch ? v1::DaemonService::NewStub(*ch) : nullptr;
  }

  static v1::EnrollDeviceRequest enrolment() {
    v1::EnrollDeviceRequest req;
    req.set_access_token(ControlPlane::kUserToken);
    req.set_user_id(ControlPlane::kUserID);
    req.set_device_name("lab");
    return req;
  }

  testsupport::HttpServer server_;
  ControlPlane control_{server_};
  DaemonProcess daemon_{{.binary = HOLVANED_PATH,
                         .controlURL = control_.URL(),
                         .env = {{"SSL_CERT_FILE", testsupport::TestCA::Shared().CertFile()}}}};
};

// The second enrolment waits for the first and finds the device enrolled:
// one enrolment reaches the control plane, and the files agree with it.
TEST_F(Account, TwoEnrolmentsAtOnce) {
  // Every enrolment answered late, so that both calls are under way at once.
  Reply late = Reply::Json(200, R"({"id":"dev-7","name":"lab","created_at":1,"device_token":"hv_seven"})");
  late.delay = 500ms;
  server_.Script("POST", "/api/devices/enroll", late);

  v1::EnrollDeviceResponse replies[2];
  std::thread callers[2];
  for (int i = 0; i < 2; i++) {
    callers[i] = std::thread([&, i] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 30s);
      EXPECT_TRUE(stub()->EnrollDevice(&ctx, enrolment(), &replies[i]).ok());
    });
  }
  for (auto& t : callers) t.join();

  EXPECT_EQ(server_.RequestsTo("POST", "/api/devices/enroll").size(), 1u);
  for (const auto& r : replies) {
    EXPECT_TRUE(r.result().ok()) << r.result().error_message();
    EXPECT_EQ(r.profile().device_id(), "dev-7");
  }
  std::string state = daemon_.StateDir();
  EXPECT_EQ(ReadWholeFile(state + "/device.token").value_or(""), "hv_seven\n");
  auto profile = ipc::FromJsonText<ipc::LocalProfile>(ReadWholeFile(state + "/profile.json").value_or(""));
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->DeviceID, "dev-7");
  EXPECT_EQ(profile->UserID, ControlPlane::kUserID);
}

// A device token with a control character (it would be written as two
// lines, or break a header) is refused like one with a wrong prefix, and
// nothing is stored.
TEST_F(Account, ATokenWithAControlCharacterIsRefused) {
  for (const char* token : {R"(hv_abc\nINJECTED=1)", R"(hv_abc\r)", R"(hv_abc\u0000def)"}) {
    SCOPED_TRACE(token);
    server_.ScriptOnce("POST", "/api/devices/enroll",
                       Reply::Json(200, std::string(R"({"id":"dev-8","device_token":")") + token + "\"}"));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    v1::EnrollDeviceResponse resp;
    ASSERT_TRUE(stub()->EnrollDevice(&ctx, enrolment(), &resp).ok());
    EXPECT_FALSE(resp.result().ok());
    EXPECT_NE(resp.result().error_message().find("control returned an invalid device credential"), std::string::npos)
        << resp.result().error_message();
    EXPECT_FALSE(ReadWholeFile(daemon_.StateDir() + "/device.token"));
  }
}

// Stopping never waits for an RPC, not even one stalled on the network.
TEST_F(Account, TerminateDuringAStalledEnrolment) {
  server_.ScriptOnce("POST", "/api/devices/enroll", Reply{200, {}, "{}", 120s});
  auto s = stub();
  std::thread caller([&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    v1::EnrollDeviceResponse resp;
    EXPECT_EQ(s->EnrollDevice(&ctx, enrolment(), &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  });
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_EQ(daemon_.Stop(SIGTERM, 5s), 0);
  caller.join();
  EXPECT_NE(daemon_.Output().find("Shutting down..."), std::string::npos);
}

}  // namespace
}  // namespace holvane::daemon
