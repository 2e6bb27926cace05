// A server with only the bases answers every RPC Unimplemented with its name.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>

#include "pb/holvanev1/services.h"

namespace holvane::v1 {
namespace {

// Runs a real server on loopback for each test, with nothing overridden in the three bases.
class BaseOnlyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port; BuildAndStart writes it to port_, so the channel
    // can only be created after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    RegisterDaemonServiceServer(builder, &daemon_);
    RegisterDaemonDiagnosticsServiceServer(builder, &diagnostics_);
    RegisterDaemonVoiceServiceServer(builder, &voice_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }
  void TearDown() override { server_->Shutdown(); }

  // Declared before server_, so they are destroyed after it: the server holds plain pointers to
  // them.
  UnimplementedDaemonServiceServer daemon_;
  UnimplementedDaemonDiagnosticsServiceServer diagnostics_;
  UnimplementedDaemonVoiceServiceServer voice_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Calls each RPC by its path, so one loop covers all three services. The table is kept by hand: a
// new RPC needs its own row.
TEST_F(BaseOnlyServer, EveryRpcAnswersWithItsName) {
  const std::pair<const char*, const char*> rpcs[] = {
      {"DaemonService", "GetStatus"},
      {"DaemonService", "ListPeers"},
      {"DaemonService", "Connect"},
      {"DaemonService", "Disconnect"},
      {"DaemonService", "EnterNetwork"},
      {"DaemonService", "LeaveNetwork"},
      {"DaemonService", "GetLocalProfile"},
      {"DaemonService", "EnrollDevice"},
      {"DaemonService", "RefreshSession"},
      {"DaemonService", "UnenrollDevice"},
      {"DaemonDiagnosticsService", "Ping"},
      {"DaemonDiagnosticsService", "ForceDERP"},
      {"DaemonVoiceService", "VoiceJoin"},
      {"DaemonVoiceService", "VoiceLeave"},
      {"DaemonVoiceService", "SetMute"},
      {"DaemonVoiceService", "SetDeafen"},
      {"DaemonVoiceService", "GetVoiceStatus"},
      {"DaemonVoiceService", "ListAudioDevices"},
      {"DaemonVoiceService", "SetAudioDevices"},
      {"DaemonVoiceService", "SetVoiceInputMode"},
      {"DaemonVoiceService", "SetPushToTalk"},
  };
  grpc::GenericStub stub(channel_);
  for (const auto& [service, rpc] : rpcs) {
    std::string method = std::string("/holvane.v1.") + service + "/" + rpc;
    // A ClientContext serves one call only, hence a new one per round.
    grpc::ClientContext ctx;
    // Zero bytes are a valid encoding of a message with no fields set, so the same request parses
    // for every method.
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1), response;
    std::promise<grpc::Status> done;
    // The call returns at once and the callback delivers the status; waiting on the future below
    // keeps ctx, request and response alive until then.
    stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response, [&](grpc::Status s) { done.set_value(s); });
    grpc::Status status = done.get_future().get();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << method;
    // gRPC itself answers UNIMPLEMENTED for a path it does not know, so only the text proves that
    // the base's method was reached.
    EXPECT_EQ(status.error_message(), std::string("method ") + rpc + " not implemented") << method;
  }
}

// The same answer through the generated client, with a request that carries a field: the base
// ignores its content.
TEST_F(BaseOnlyServer, TypedStubSeesTheSameAnswer) {
  auto stub = DaemonVoiceService::NewStub(channel_);
  grpc::ClientContext ctx;
  SetMuteRequest req;
  req.set_muted(true);
  SetMuteResponse resp;
  grpc::Status status = stub->SetMute(&ctx, req, &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method SetMute not implemented");
}

}  // namespace
}  // namespace holvane::v1
