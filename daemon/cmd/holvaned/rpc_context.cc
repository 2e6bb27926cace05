#include "holvaned/rpc_context.h"

#include <chrono>

namespace holvane::daemon {

RPCContexts::RPCContexts(Duration poll) : poll_(poll), watcher_([this] { watch(); }) {}

RPCContexts::~RPCContexts() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  watcher_.join();
}

void RPCContexts::watch() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (calls_.empty()) {
      cv_.wait(lk);
      continue;
    }
    cv_.wait_for(lk, poll_);
    // A call stays in the list until its handler returns, so its server
    // context is alive while it is asked here.
    for (auto& e : calls_) {
      if (e.call->IsCancelled()) e.cancel();
    }
  }
}

namespace {

// A context of the call's own: with the call's deadline when it has one,
// never derived from a connection or the process.
std::pair<Context, CancelFunc> callContext(grpc::ServerContext* call) {
  auto deadline = call->deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return WithCancel(Context::Background());
  auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::system_clock::now());
  return WithTimeout(Context::Background(), left);
}

}  // namespace

RPCContexts::Scope::Scope(RPCContexts& owner, grpc::ServerContext* call) : Scope(owner, call, callContext(call)) {}

RPCContexts::Scope::Scope(RPCContexts& owner, grpc::ServerContext* call, std::pair<Context, CancelFunc> derived)
    : owner_(owner), ctx_(std::move(derived.first)) {
  {
    std::lock_guard lk(owner_.mu_);
    entry_ = owner_.calls_.insert(owner_.calls_.end(), Entry{call, std::move(derived.second)});
  }
  owner_.cv_.notify_all();
}

RPCContexts::Scope::~Scope() {
  CancelFunc cancel;
  {
    std::lock_guard lk(owner_.mu_);
    cancel = entry_->cancel;
    owner_.calls_.erase(entry_);
  }
  cancel();
}

}  // namespace holvane::daemon
