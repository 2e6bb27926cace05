// A stand-in holvaned for the daemon's clients: a real gRPC server of the
// three daemon services on an authenticated IPC socket, answering each RPC
// as the test scripts it and recording every call.
//
// Unscripted RPCs answer like a healthy daemon with nothing to report: an
// empty response, with "result" ok for commands and "running" true for the
// status. A script gives a response message, a status, a delay, or drops
// every connection (the call then fails at the client as a broken
// connection).
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "ipc/key.h"
#include "ipc/listener.h"

namespace holvane::testsupport {

class FakeDaemon {
 public:
  struct Reply {
    // Copied into the RPC's response (it must be of that type); none: the
    // unscripted answer.
    std::shared_ptr<const google::protobuf::Message> response;
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;
    std::chrono::milliseconds delay{0};
    bool dropConnections = false;  // after the delay, before answering

    // A response of type M written in protobuf text form:
    // Reply::Of<v1::GetLocalProfileResponse>("profile { enrolled: true }").
    // A text that does not parse throws std::invalid_argument.
    template <typename M>
    static Reply Of(const std::string& text) {
      auto m = std::make_shared<M>();
      if (!google::protobuf::TextFormat::ParseFromString(text, m.get())) throw std::invalid_argument(text);
      Reply r;
      r.response = std::move(m);
      return r;
    }
    // The call fails with this status.
    static Reply Status(grpc::StatusCode code, std::string message) {
      Reply r;
      r.code = code;
      r.message = std::move(message);
      return r;
    }
  };

  struct Call {
    std::string method;  // "GetStatus"
    std::shared_ptr<const google::protobuf::Message> request;
    std::string text;  // "GetStatus()", "EnterNetwork(network_id: \"n\")"
  };

  // Serves at `socketPath` under `key` at once (Started() tells).
  FakeDaemon(std::string socketPath, const ipc::IPCKey& key);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // Stops serving: the socket goes, every connection breaks, delayed
  // answers end at once. Start serves again on the same path.
  void Stop();
  Result<void> Start();
  bool Started() const { return server_ != nullptr; }
  const std::string& SocketPath() const { return path_; }

  // The answer to `method` from now on, or for its next call only (queued,
  // taken before the standing one).
  void Script(const std::string& method, Reply reply);
  void ScriptOnce(const std::string& method, Reply reply);
  void ClearScripts();

  // Breaks every connection now.
  void DropConnections();
  // Connections that passed the handshake since construction.
  size_t Connections() const { return connections_; }

  std::vector<Call> Calls();
  // Calls() as their texts.
  std::vector<std::string> CallTexts();
  void ClearCalls();
  // Waits until at least `n` calls were recorded.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // For the services: records the call and answers it.
  grpc::Status Serve(const std::string& method, const google::protobuf::Message& request,
                     google::protobuf::Message* response);

 private:
  struct Services;
  void acceptLoop();
  Reply nextReply(const std::string& method);

  std::string path_;
  ipc::IPCKey key_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<ipc::AuthListener> listener_;
  std::unique_ptr<grpc::Server> server_;
  std::thread accepting_;
  std::atomic<size_t> connections_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> served_;  // a duplicate of each served connection, to break it
  std::map<std::string, Reply> standing_;
  std::map<std::string, std::deque<Reply>> once_;
  std::vector<Call> calls_;
};

}  // namespace holvane::testsupport
