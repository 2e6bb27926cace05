/*
 * Passes signalling messages between peers in one process. A client wraps each call as a typed
 * JSON message; the hub runs the hook on it, records it and queues it in the receiver's inbox,
 * whose thread hands it to the handler. The hub's mutex guards the inbox map, the record and the
 * hook, and each inbox's mutex guards its handler. Neither is held while a hook or handler runs,
 * so both may call back into the hub.
 */
#include "testsupport/memory_signal.h"

#include "control/records.h"

namespace holvane::testsupport {

// Holds the hub weakly, so a client that outlives it does not keep the delivery threads alive.
// After that, sends fail and setting a handler does nothing.
class MemorySignalHub::Client : public control::SignalClient {
 public:
  Client(std::weak_ptr<MemorySignalHub> hub, std::string key) : hub_(std::move(hub)), key_(std::move(key)) {}

  Result<void> InitiateHolePunch(const Context&, const std::string& peerKey, const control::ICEOffer& offer) override {
    return send(peerKey, control::kSignalOffer, control::ToJsonValue(offer));
  }
  Result<void> SendICEAnswer(const Context&, const std::string& peerKey, const control::ICEOffer& answer) override {
    return send(peerKey, control::kSignalAnswer, control::ToJsonValue(answer));
  }
  Result<void> SendICECandidate(const Context&, const std::string& peerKey,
                                const std::vector<std::string>& candidates) override {
    return send(peerKey, control::kSignalCandidate, control::ToJsonValue(control::ICECandidates{candidates}));
  }
  void SetSignalHandler(control::SignalHandler handler) override {
    if (auto hub = hub_.lock()) hub->setHandler(key_, std::move(handler));
  }

 private:
  Result<void> send(const std::string& to, std::string_view type, nlohmann::ordered_json payload) {
    auto hub = hub_.lock();
    if (!hub) return Fail(Error("signalling closed"));
    return hub->send(key_, to, std::string(type), std::move(payload));
  }

  std::weak_ptr<MemorySignalHub> hub_;
  std::string key_;
};

// Closing a queue is what ends its thread's loop, so all are closed before the first join. The
// last reference to the hub must not be dropped on a delivery thread, which cannot join itself.
MemorySignalHub::~MemorySignalHub() {
  for (auto& [key, inbox] : inboxes_) inbox->queue.Close();
  for (auto& [key, inbox] : inboxes_) inbox->thread.join();
}

std::shared_ptr<control::SignalClient> MemorySignalHub::Join(const std::string& key) {
  auto inbox = std::make_shared<Inbox>();
  // The thread holds the inbox, never the hub: the hub's owner ends it.
  inbox->thread = std::thread([inbox] {
    while (auto msg = inbox->queue.Pop(Context::Background())) {
      control::SignalHandler h;
      {
        std::lock_guard lk(inbox->mu);
        // Copied so that the handler runs without the lock. A handler that has just been replaced
        // may therefore still be finishing a message.
        h = inbox->handler;
      }
      // A message that arrives before a handler is set is taken off the queue and lost.
      if (h) h(*msg);
    }
  });
  {
    std::lock_guard lk(mu_);
    inboxes_[key] = inbox;
  }
  return std::make_shared<Client>(weak_from_this(), key);
}

void MemorySignalHub::setHandler(const std::string& key, control::SignalHandler h) {
  std::shared_ptr<Inbox> inbox;
  {
    std::lock_guard lk(mu_);
    if (auto it = inboxes_.find(key); it != inboxes_.end()) inbox = it->second;
  }
  if (!inbox) return;
  std::lock_guard lk(inbox->mu);
  inbox->handler = std::move(h);
}

void MemorySignalHub::SetSendHook(SendHook hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

Result<void> MemorySignalHub::send(const std::string& from, const std::string& to, std::string type,
                                   nlohmann::ordered_json payload) {
  control::SignalMessage msg{std::move(type), from, to, std::move(payload), {}};
  SendHook hook;
  {
    std::lock_guard lk(mu_);
    // Copied so that a hook that blocks holds back only its own sender.
    hook = hook_;
  }
  if (hook) {
    // Returning here keeps a refused message out of Sent() and WaitForSent().
    if (auto r = hook(msg); !r) return r;
  }
  {
    std::lock_guard lk(mu_);
    // Recorded before delivery, so a handler that sees the message also finds it in Sent().
    sent_.push_back(msg);
  }
  cv_.notify_all();
  // The send succeeds even when nobody has joined under `to`.
  Deliver(to, std::move(msg));
  return Ok();
}

void MemorySignalHub::Deliver(const std::string& to, control::SignalMessage msg) {
  std::shared_ptr<Inbox> inbox;
  {
    std::lock_guard lk(mu_);
    if (auto it = inboxes_.find(to); it != inboxes_.end()) inbox = it->second;
  }
  if (inbox) (void)inbox->queue.TryPush(std::move(msg));  // nobody there: lost, as the server drops it
}

std::vector<control::SignalMessage> MemorySignalHub::Sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

std::vector<control::SignalMessage> MemorySignalHub::Sent(std::string_view type) const {
  std::vector<control::SignalMessage> out;
  for (auto& m : Sent()) {
    if (m.Type == type) out.push_back(std::move(m));
  }
  return out;
}

// Counts from the hub's start, not from this call: with two offers already sent, waiting for one
// returns at once.
bool MemorySignalHub::WaitForSent(std::string_view type, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t count = 0;
    for (const auto& m : sent_) count += m.Type == type;
    return count >= n;
  });
}

}  // namespace holvane::testsupport
