/*
 * Serves the three daemon services from a real gRPC server whose connections come from an
 * authenticated listener rather than a gRPC port. The accept thread hands connections to the
 * server; gRPC then calls the generated methods, which pass everything to Serve, where the call is
 * recorded and its scripted or healthy answer chosen. Scripts, recorded calls and descriptor
 * duplicates are shared under mu_, and cv_ wakes both tests waiting for calls and answers being
 * delayed. Stop ends these parts in a fixed order, after which Start can serve again.
 */
#include "testsupport/fake_daemon.h"

#include <google/protobuf/descriptor.h>
#include <sys/socket.h>
#include <unistd.h>

#include "holvane/v1/daemon.pb.h"
#include "ipc/grpc_conn.h"
#include "pb/holvanev1/services.h"

namespace holvane::testsupport {

namespace {

using google::protobuf::Message;

// The unscripted answer: commands succeed, the daemon runs.
void healthyAnswer(const std::string& method, Message* response) {
  // Comparing the descriptor as well as the name is what makes the static_cast valid: a field
  // called "result" of another type is left alone.
  const auto* field = response->GetDescriptor()->FindFieldByName("result");
  if (field != nullptr && field->message_type() == v1::OperationResult::descriptor()) {
    auto* result = static_cast<v1::OperationResult*>(response->GetReflection()->MutableMessage(response, field));
    result->set_ok(true);
  }
  if (method == "GetStatus") static_cast<v1::GetStatusResponse*>(response)->mutable_status()->set_running(true);
}

}  // namespace

// The stringized name is the key for scripts and recorded calls, so Script("Connect", ...) meets
// the RPC Connect.
#define FAKE_RPC(Method)                                                                                           \
  grpc::Status Method(grpc::ServerContext*, const v1::Method##Request* req, v1::Method##Response* resp) override { \
    return fake.Serve(#Method, *req, resp);                                                                        \
  }

struct FakeDaemon::Services {
  struct Daemon : v1::UnimplementedDaemonServiceServer {
    explicit Daemon(FakeDaemon& f) : fake(f) {}
    FAKE_RPC(GetStatus)
    FAKE_RPC(ListPeers)
    FAKE_RPC(Connect)
    FAKE_RPC(Disconnect)
    FAKE_RPC(EnterNetwork)
    FAKE_RPC(LeaveNetwork)
    FAKE_RPC(GetLocalProfile)
    FAKE_RPC(EnrollDevice)
    FAKE_RPC(RefreshSession)
    FAKE_RPC(UnenrollDevice)
    FakeDaemon& fake;
  };
  struct Diagnostics : v1::UnimplementedDaemonDiagnosticsServiceServer {
    explicit Diagnostics(FakeDaemon& f) : fake(f) {}
    FAKE_RPC(Ping)
    FAKE_RPC(ForceDERP)
    FakeDaemon& fake;
  };
  struct Voice : v1::UnimplementedDaemonVoiceServiceServer {
    explicit Voice(FakeDaemon& f) : fake(f) {}
    FAKE_RPC(VoiceJoin)
    FAKE_RPC(VoiceLeave)
    FAKE_RPC(SetMute)
    FAKE_RPC(SetDeafen)
    FAKE_RPC(GetVoiceStatus)
    FAKE_RPC(ListAudioDevices)
    FAKE_RPC(SetAudioDevices)
    FAKE_RPC(SetVoiceInputMode)
    FAKE_RPC(SetPushToTalk)
    FakeDaemon& fake;
  };

  explicit Services(FakeDaemon& f) : daemon(f), diagnostics(f), voice(f) {}
  Daemon daemon;
  Diagnostics diagnostics;
  Voice voice;
};

#undef FAKE_RPC

FakeDaemon::FakeDaemon(std::string socketPath, const ipc::IPCKey& key)
    : path_(std::move(socketPath)), key_(key), services_(std::make_unique<Services>(*this)) {
  (void)Start();
}

FakeDaemon::~FakeDaemon() { Stop(); }

Result<void> FakeDaemon::Start() {
  if (server_) return Ok();
  // Until BuildAndStart succeeds server_ stays null, so after either failure Started() says false
  // and Start may be called again.
  auto listener = ipc::ListenAuthenticated(path_, key_);
  if (!listener) return Fail(listener.error());
  grpc::ServerBuilder builder;
  v1::RegisterDaemonServiceServer(builder, &services_->daemon);
  v1::RegisterDaemonDiagnosticsServiceServer(builder, &services_->diagnostics);
  v1::RegisterDaemonVoiceServiceServer(builder, &services_->voice);
  server_ = builder.BuildAndStart();
  if (!server_) return Fail(Error("fake daemon: gRPC server did not start"));
  {
    std::lock_guard lk(mu_);
    stopping_ = false;
  }
  listener_ = std::move(*listener);
  accepting_ = std::thread([this] { acceptLoop(); });
  return Ok();
}

void FakeDaemon::Stop() {
  if (!server_) return;
  // Closing the listener ends the accept loop, and after the join no connection can be added to
  // served_ behind DropConnections' back. Delayed answers are woken before Shutdown, which waits
  // for running calls and cancels those left after 5 seconds.
  listener_->Close();
  accepting_.join();
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  DropConnections();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_.reset();
  listener_.reset();
}

void FakeDaemon::acceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      // An accept that fails while the listener is open is retried; the short sleep keeps a
      // lasting error from spinning the thread.
      if (listener_->Closed().Done()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    int dup = ::dup(conn->Fd());
    {
      std::lock_guard lk(mu_);
      if (dup >= 0) served_.push_back(dup);
    }
    connections_++;
    (void)ipc::ServeConn(*server_, std::move(*conn));
  }
}

void FakeDaemon::DropConnections() {
  std::vector<int> fds;
  {
    std::lock_guard lk(mu_);
    // Taking the whole list under the lock gives each descriptor to one caller, so two concurrent
    // drops cannot close the same number twice.
    fds.swap(served_);
  }
  // Shutting the socket down breaks it for gRPC's copy of the descriptor too.
  for (int fd : fds) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

void FakeDaemon::Script(const std::string& method, Reply reply) {
  std::lock_guard lk(mu_);
  standing_[method] = std::move(reply);
}

void FakeDaemon::ScriptOnce(const std::string& method, Reply reply) {
  std::lock_guard lk(mu_);
  once_[method].push_back(std::move(reply));
}

void FakeDaemon::ClearScripts() {
  std::lock_guard lk(mu_);
  standing_.clear();
  once_.clear();
}

// The caller holds mu_. With A and B queued and C standing, four calls get A, B, C, C; with no
// script the default Reply leads Serve to the healthy answer.
FakeDaemon::Reply FakeDaemon::nextReply(const std::string& method) {
  if (auto q = once_.find(method); q != once_.end() && !q->second.empty()) {
    Reply r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  if (auto s = standing_.find(method); s != standing_.end()) return s->second;
  return Reply{};
}

grpc::Status FakeDaemon::Serve(const std::string& method, const Message& request, Message* response) {
  Reply reply;
  {
    std::unique_lock lk(mu_);
    // The request belongs to gRPC and ends with the call, so the record keeps a copy.
    std::shared_ptr<Message> copy(request.New());
    copy->CopyFrom(request);
    calls_.push_back(Call{method, copy, method + "(" + request.ShortDebugString() + ")"});
    cv_.notify_all();
    reply = nextReply(method);
    // The wait releases mu_, so other calls and scripts go on meanwhile. New calls notify cv_ too,
    // hence the predicate: only stopping_ cuts the delay short.
    if (reply.delay.count() > 0) cv_.wait_for(lk, reply.delay, [&] { return stopping_; });
  }
  // Outside the lock, because DropConnections takes mu_ itself.
  if (reply.dropConnections) DropConnections();
  if (reply.code != grpc::StatusCode::OK) return grpc::Status(reply.code, reply.message);
  if (reply.response) {
    response->CopyFrom(*reply.response);
  } else {
    healthyAnswer(method, response);
  }
  return grpc::Status::OK;
}

std::vector<FakeDaemon::Call> FakeDaemon::Calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> FakeDaemon::CallTexts() {
  std::vector<std::string> texts;
  for (const auto& c : Calls()) texts.push_back(c.text);
  return texts;
}

void FakeDaemon::ClearCalls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

// Counts what calls_ holds since the last ClearCalls, including calls whose answer is still
// delayed; false on timeout.
bool FakeDaemon::WaitForCalls(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return calls_.size() >= n; });
}

}  // namespace holvane::testsupport
