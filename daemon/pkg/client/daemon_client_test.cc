// The daemon client against the stand-in daemon: its error mapping, its
// connections and Close.
#include "client/daemon_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "ipc/key.h"
#include "ipc/paths.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/temp_dir.h"

namespace holvane::client {
namespace {

using testsupport::FakeDaemon;
using namespace std::chrono_literals;

// Each row goes through rpcErr with the word "ping", and its error must carry exactly one of the
// two details: DaemonError where the refusal column is true, RPCStatus where it is false. INTERNAL
// and UNKNOWN have two rows each, because an empty message turns them from refusals into RPC
// failures.
TEST(DaemonErrors, RefusalsAndTheRPCLayersText) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
    std::string text;
    bool refusal;
  };
  const Case cases[] = {
      {grpc::StatusCode::INTERNAL, "no profile", "no profile", true},
      {grpc::StatusCode::UNKNOWN, "odd", "odd", true},
      {grpc::StatusCode::INTERNAL, "", "rpc error: code = Internal desc = ", false},
      {grpc::StatusCode::UNKNOWN, "", "rpc error: code = Unknown desc = ", false},
      {grpc::StatusCode::UNAVAILABLE, "", "rpc error: code = Unavailable desc = ", false},
      {grpc::StatusCode::CANCELLED, "x", "rpc error: code = Canceled desc = x", false},
      {grpc::StatusCode::UNAUTHENTICATED, "expired", "rpc error: code = Unauthenticated desc = expired", false},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "late", "rpc error: code = DeadlineExceeded desc = late", false},
      {grpc::StatusCode::UNIMPLEMENTED, "method Ping not implemented",
       "rpc error: code = Unimplemented desc = method Ping not implemented", false},
  };
  for (const auto& c : cases) {
    Error err = rpcErr("ping", grpc::Status(c.code, c.message));
    EXPECT_EQ(err.Text(), c.text);
    const auto* refusal = err.As<DaemonError>();
    EXPECT_EQ(refusal != nullptr, c.refusal) << c.text;
    if (refusal != nullptr) {
      EXPECT_EQ(refusal->Cmd, "ping");
    }
    const auto* rpc = err.As<RPCStatus>();
    EXPECT_EQ(rpc != nullptr, !c.refusal) << c.text;
    if (rpc != nullptr) {
      EXPECT_EQ(rpc->code, c.code);
    }
  }
  // Found through wrapping.
  Error wrapped = Error::Wrap("retire device", NewDaemonError("unenroll-device", ""));
  // With no words from the daemon the text is made from the command word, while Msg stays empty in
  // the detail, so a caller can still tell the two cases apart.
  EXPECT_EQ(wrapped.Text(), "retire device: daemon rejected unenroll-device");
  ASSERT_NE(wrapped.As<DaemonError>(), nullptr);
  EXPECT_EQ(wrapped.As<DaemonError>()->Msg, "");

  // opErr looks at the call's status before the result: a failed status wins even over a result
  // that says ok, and a null result under an OK status counts as a refusal without a message.
  v1::OperationResult ok, refused;
  ok.set_ok(true);
  refused.set_error_message("busy");
  EXPECT_TRUE(opErr("connect", &ok, grpc::Status::OK));
  EXPECT_EQ(opErr("connect", &refused, grpc::Status::OK).error().Text(), "busy");
  EXPECT_EQ(opErr("connect", nullptr, grpc::Status::OK).error().Text(), "daemon rejected connect");
  EXPECT_EQ(opErr("connect", &ok, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")).error().Text(),
            "rpc error: code = Unavailable desc = gone");
}

class DaemonClient : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests use fake_ without
  // checking it.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", tmp_.Join("config").c_str(), 1);
    auto key = ipc::LoadOrCreateKey(ipc::DefaultKeyPath());
    ASSERT_TRUE(key);
    fake_ = std::make_unique<FakeDaemon>(tmp_.Join("d.sock"), *key);
    ASSERT_TRUE(fake_->Started());
  }

  testsupport::TempDir tmp_{"hvclient"};
  std::unique_ptr<FakeDaemon> fake_;
};

// Dial makes two connections, the probe and the channel's own, so the count is 2 after the first
// Ping and must still be 2 after the third. A client that dialled for each call would go past it.
TEST_F(DaemonClient, DialProbesThenOpensTheChannel) {
  auto c = Client::Dial(fake_->SocketPath());
  ASSERT_TRUE(c) << c.error().Text();
  // Counted by the time a call returns: the daemon takes the handshakes in
  // order, the probe's first.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE((*c)->Ping());
    EXPECT_EQ(fake_->Connections(), 2u);  // one channel, kept
  }

  // The key still exists at this point, so this Dial fails for want of a socket. The next one has
  // the reverse: a listening daemon and no key.
  EXPECT_FALSE(Client::Dial(tmp_.Join("none.sock")));
  // remove returns false for a file that was not there, so the assertion also shows that the key
  // was in place until now.
  ASSERT_TRUE(std::filesystem::remove(ipc::DefaultKeyPath()));
  auto noKey = Client::Dial(fake_->SocketPath());
  ASSERT_FALSE(noKey);
  EXPECT_EQ(fake_->Connections(), 2u);  // no key: the socket is never opened
}

TEST_F(DaemonClient, CloseEndsRunningCallsAndRefusesLaterOnes) {
  auto c = Client::Dial(fake_->SocketPath());
  ASSERT_TRUE(c);
  FakeDaemon::Reply slow;
  slow.delay = 30s;  // ended by the stand-in's Stop at the latest
  fake_->Script("GetStatus", slow);
  // Starts as a failure with a different text, so a thread that never stored its outcome could not
  // pass for a cancelled call.
  Result<ipc::DaemonStatus> running = Fail(Error("not run"));
  std::thread caller([&] { running = (*c)->Status(); });
  // Close has to meet a call that is already running. Without this wait it could come first, and
  // the test would then cover only the refusal of later calls.
  ASSERT_TRUE(fake_->WaitForCalls(1));
  (*c)->Close();
  // The join orders the thread's write to running before the reads below, which therefore need no
  // lock.
  caller.join();
  ASSERT_FALSE(running);
  const char* closing = "rpc error: code = Canceled desc = grpc: the client connection is closing";
  EXPECT_EQ(running.error().Text(), closing);
  auto later = (*c)->Ping();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), closing);
  // Still the one GetStatus: the later Ping was refused inside the client and did not reach the
  // daemon.
  EXPECT_EQ(fake_->Calls().size(), 1u);
}

TEST_F(DaemonClient, WrappersReadTheirAnswers) {
  auto c = Client::Dial(fake_->SocketPath());
  ASSERT_TRUE(c);
  // Unscripted: a healthy daemon with nothing to report.
  auto status = (*c)->Status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Running);
  auto peers = (*c)->ListPeers();
  ASSERT_TRUE(peers);
  EXPECT_TRUE(peers->empty());
  auto profile = (*c)->EnrollLocalDevice("jwt", "u1", "laptop");
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile, ipc::LocalProfile{});
  // Mode words are matched with their case, so "Open_Mic" is not "open_mic". The refusal is made
  // in the client but carries a DaemonError like one from the daemon, and the call list below has
  // no entry for it.
  auto mode = (*c)->SetVoiceInputMode("Open_Mic", -45, 300);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Text(), "invalid voice input mode");
  EXPECT_EQ(mode.error().As<DaemonError>()->Cmd, "voice-input-mode");
  EXPECT_EQ(fake_->CallTexts(),
            (std::vector<std::string>{"GetStatus()", "ListPeers()",
                                      R"(EnrollDevice(access_token: "jwt" user_id: "u1" device_name: "laptop"))"}));
  auto join = (*c)->JoinVoiceNetwork("", std::nullopt);
  ASSERT_FALSE(join);
  EXPECT_TRUE(join.error().Is(kErrNetworkIDRequired));
}

}  // namespace
}  // namespace holvane::client
