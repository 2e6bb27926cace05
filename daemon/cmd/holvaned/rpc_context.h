// The cancellation context of a running RPC, for the steps of a command
// that call the network: it ends at the call's deadline, or soon after the
// caller cancels the call or its connection goes away.
//
// The synchronous gRPC server tells a handler of a cancelled call only when
// the handler asks (ServerContext::IsCancelled), so one watch task asks on
// behalf of every running call, every kRPCCancelPoll, and only while calls
// run.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace holvane::daemon {

class RPCContexts {
 public:
  explicit RPCContexts(Duration poll);
  ~RPCContexts();  // ends the watch task
  RPCContexts(const RPCContexts&) = delete;
  RPCContexts& operator=(const RPCContexts&) = delete;

  struct Entry {
    grpc::ServerContext* call;
    CancelFunc cancel;
  };

  // Watches one call for as long as it lives; its context ends when the
  // call is cancelled, at its deadline, or when the scope ends.
  class Scope {
   public:
    Scope(RPCContexts& owner, grpc::ServerContext* call);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    const Context& ctx() const { return ctx_; }

   private:
    Scope(RPCContexts& owner, grpc::ServerContext* call, std::pair<Context, CancelFunc> derived);

    RPCContexts& owner_;
    Context ctx_;
    std::list<Entry>::iterator entry_;
  };

 private:
  void watch();

  const Duration poll_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> calls_;
  bool stop_ = false;
  std::thread watcher_;
};

}  // namespace holvane::daemon
