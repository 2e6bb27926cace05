#include "bridge_client/client.h"

#include <optional>
#include <thread>

#include "bridge_client/errors.h"

namespace holvane::desktop {

using nlohmann::json;

// One call's reply slot: filled once (by the reader or by the child's end),
// which ends the call's wait.
class BridgeClient::Waiter {
 public:
  Waiter() { std::tie(arrived_, signal_) = WithCancel(Context::Background()); }

  void Deliver(BridgeReply reply) {
    {
      std::lock_guard lk(mu_);
      if (reply_) return;
      reply_ = std::move(reply);
    }
    signal_();
  }

  // Done once a reply is there.
  const Context& Arrived() const { return arrived_; }

  std::optional<BridgeReply> Take() {
    std::lock_guard lk(mu_);
    return std::move(reply_);
  }

 private:
  std::mutex mu_;
  std::optional<BridgeReply> reply_;
  Context arrived_ = Context::Background();
  CancelFunc signal_;
};

std::shared_ptr<BridgeClient> BridgeClient::Create(std::unique_ptr<BridgeLauncher> launcher, Clock& clock,
                                                   Duration timeout) {
  return std::shared_ptr<BridgeClient>(new BridgeClient(std::move(launcher), clock, timeout));
}

uint64_t BridgeClient::Generation() {
  std::lock_guard lk(mu_);
  return generation_;
}

uint64_t BridgeClient::LastId() {
  std::lock_guard lk(mu_);
  return nextId_;
}

Result<json> BridgeClient::Call(std::string_view method, const json& params) {
  if (!IsAllowedBridgeMethod(method)) return Fail(kErrUnsupportedBridgeMethod);
  auto paramsText = EncodeBridgeParams(params);
  if (!paramsText) return Fail(paramsText.error());
  // Too long even with the shortest id: refused before any child starts.
  if (BridgeRequestLine(0, method, *paramsText).size() > kMaxRequestLineBytes) return Fail(kErrBridgeRequestTooLarge);

  for (int attempt = 1;; ++attempt) {
    if (auto started = ensureStarted(); !started) return Fail(started.error());
    auto waiter = std::make_shared<Waiter>();
    uint64_t id = 0;
    std::string line;
    {
      std::lock_guard lk(mu_);
      id = nextId_ + 1;
      line = BridgeRequestLine(id, method, *paramsText);
      // The bridge would stop reading at such a line: nothing is written,
      // no id is used.
      if (line.size() > kMaxRequestLineBytes) return Fail(kErrBridgeRequestTooLarge);
      nextId_ = id;
      pending_[id] = waiter;
    }
    bool written = false;
    {
      // Whole lines, one at a time: lines of concurrent calls never mix.
      std::lock_guard lk(mu_);
      written = child_ != nullptr && child_->Write(line);
    }
    if (written) return waitFor(id, *waiter);
    {
      std::lock_guard lk(mu_);
      pending_.erase(id);
      if (child_) {
        child_->Kill();
        child_.reset();
      }
    }
    if (attempt >= kBridgeMaxAttempts) return Fail(kErrBridgeFailed);
  }
}

Result<json> BridgeClient::waitFor(uint64_t id, Waiter& waiter) {
  if (clock_.Sleep(waiter.Arrived(), timeout_)) {
    // The child keeps running; a late answer finds no entry and is dropped.
    std::lock_guard lk(mu_);
    pending_.erase(id);
    return Fail(kErrBridgeTimedOut);
  }
  auto reply = waiter.Take();
  if (!reply) return Fail(kErrBridgeExited);
  if (auto* text = std::get_if<std::string>(&*reply)) return Fail(Error(*text));
  return std::get<json>(std::move(*reply));
}

Result<void> BridgeClient::ensureStarted() {
  std::shared_ptr<BridgeChild> child;
  uint64_t generation = 0;
  {
    // Held across the start, so that one child at most is being started.
    std::lock_guard lk(mu_);
    if (child_) return Ok();
    auto started = launcher_->Start();
    if (!started) return Fail(started.error());
    child_ = *started;
    generation = ++generation_;
    child = child_;
  }
  std::thread([self = shared_from_this(), child = std::move(child), generation] {
    self->readChild(child, generation);
  }).detach();
  return Ok();
}

void BridgeClient::readChild(std::shared_ptr<BridgeChild> child, uint64_t generation) {
  ResponseBuffer buffer;
  child->ReadOutput([&](std::string_view line) {
    if (auto message = buffer.Add(line)) handleMessage(*message);
  });
  {
    // A reader of an older child changes nothing: a newer child and its
    // calls are not its business.
    std::lock_guard lk(mu_);
    if (generation_ == generation) {
      if (child_) {
        child_->Kill();
        child_.reset();
      }
      failAllPendingLocked(kErrBridgeExited.Text());
    }
  }
  // This reader's own child has ended or was killed already; make sure.
  child->Kill();
}

void BridgeClient::handleMessage(const json& message) {
  auto id = BridgeResponseId(message);
  if (!id) return;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    waiter = std::move(it->second);
    pending_.erase(it);
  }
  waiter->Deliver(BridgeResponseReply(message));
}

void BridgeClient::failAllPendingLocked(const std::string& text) {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, waiter] : pending) waiter->Deliver(text);
}

}  // namespace holvane::desktop
