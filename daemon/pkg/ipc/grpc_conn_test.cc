// gRPC over the authenticated socket: a real server fed by the listener and
// real client channels over dialled connections.
#include "ipc/grpc_conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "ipc/dialer.h"
#include "ipc/testing.h"
#include "pb/holvanev1/services.h"

namespace holvane::ipc {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestKey;

// Runs a real server that gets its connections only from ServeGRPC on a second thread; the builder
// is given no listening port. The three services are the generated unimplemented ones, so a call
// that arrives is answered with UNIMPLEMENTED.
class GrpcOverIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("d.sock");
    auto l = ListenAuthenticatedForUID(path_, key_, kNoUID);
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    grpc::ServerBuilder builder;
    v1::RegisterDaemonServiceServer(builder, &daemon_);
    v1::RegisterDaemonDiagnosticsServiceServer(builder, &diagnostics_);
    v1::RegisterDaemonVoiceServiceServer(builder, &voice_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    // The serving thread writes served_ when ServeGRPC returns, so a test may read it only after
    // joining serving_.
    serving_ = std::thread([this] { served_ = ServeGRPC(*listener_, *server_); });
  }
  // Close comes first because it makes ServeGRPC return; join would otherwise block. Calls still
  // running at shutdown get five seconds before they are cancelled.
  void TearDown() override {
    listener_->Close();
    serving_.join();
    server_->Shutdown(std::chrono::system_clock::now() + 5s);
  }

  grpc::Status GetStatus(const std::shared_ptr<grpc::Channel>& channel) {
    auto stub = v1::DaemonService::NewStub(channel);
    grpc::ClientContext ctx;
    // Turns a hanging call into a failed status instead of a stuck test.
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    v1::GetStatusRequest req;
    v1::GetStatusResponse resp;
    return stub->GetStatus(&ctx, req, &resp);
  }

  std::shared_ptr<grpc::Channel> Dial(const IPCKey& key) {
    auto ch = DialChannel(Context::Background(), path_, key);
    // ASSERT_TRUE needs a function that returns void, so a failed dial is recorded here and gives
    // nullptr, which the callers assert on.
    EXPECT_TRUE(ch) << ch.error().Text();
    return ch ? *ch : nullptr;
  }

  TempDir dir_;
  std::string path_;
  IPCKey key_ = TestKey(7);
  std::unique_ptr<AuthListener> listener_;
  v1::UnimplementedDaemonServiceServer daemon_;
  v1::UnimplementedDaemonDiagnosticsServiceServer diagnostics_;
  v1::UnimplementedDaemonVoiceServiceServer voice_;
  // Declared after the services, so it is destroyed before them: gRPC needs registered services to
  // outlive the server.
  std::unique_ptr<grpc::Server> server_;
  std::thread serving_;
  Result<void> served_;
};

TEST_F(GrpcOverIpcTest, SameKeyReachesTheServer) {
  auto channel = Dial(key_);
  ASSERT_TRUE(channel);
  // Three calls on one channel show that the connection stays usable after the first RPC.
  for (int i = 0; i < 3; i++) {
    grpc::Status status = GetStatus(channel);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method GetStatus not implemented");
  }
  // A second client on its own connection, another service.
  auto other = Dial(key_);
  ASSERT_TRUE(other);
  auto voice = v1::DaemonVoiceService::NewStub(other);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  v1::SetMuteResponse resp;
  grpc::Status status = voice->SetMute(&ctx, v1::SetMuteRequest(), &resp);
  EXPECT_EQ(status.error_message(), "method SetMute not implemented");
}

TEST_F(GrpcOverIpcTest, AnotherKeyGivesABrokenConnection) {
  // Dialling succeeds even with the wrong key, since the client returns once its answer is sent.
  // The refusal shows up only in the call below.
  auto channel = Dial(TestKey(8));
  ASSERT_TRUE(channel);
  grpc::Status status = GetStatus(channel);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  // The daemon goes on serving clients with the right key.
  auto good = Dial(key_);
  ASSERT_TRUE(good);
  EXPECT_EQ(GetStatus(good).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(GrpcOverIpcTest, ProbeConnectionThatSendsNothingDoesNotStallTheDaemon) {
  // The bridge's probe: handshake, then close without a byte of RPC.
  for (int i = 0; i < 3; i++) {
    // The probe goes out of scope at the end of each round, which closes its connection before the
    // next dial.
    auto probe = DialAuthenticated(Context::Background(), path_, key_);
    ASSERT_TRUE(probe) << probe.error().Text();
  }
  auto channel = Dial(key_);
  ASSERT_TRUE(channel);
  EXPECT_EQ(GetStatus(channel).error_message(), "method GetStatus not implemented");
}

TEST_F(GrpcOverIpcTest, ClosingTheListenerEndsServing) {
  listener_->Close();
  serving_.join();
  EXPECT_TRUE(served_) << served_.error().Text();
  // TearDown joins serving_ unconditionally, and joining a thread that was already joined throws.
  // An empty thread gives it something to join; its second Close returns early.
  serving_ = std::thread([] {});
}

}  // namespace
}  // namespace holvane::ipc
