// An in-memory signalling channel between ICE managers, for tests and
// benchmarks: each device joins the hub with its peer key, and what one
// sends to a key reaches that key's signal handler on a delivery thread of
// its own, as the control plane's websocket does. The hub records every
// message, and a hook can hold back, fail or drop sends.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "control/interfaces.h"

namespace holvane::testsupport {

class MemorySignalHub : public std::enable_shared_from_this<MemorySignalHub> {
 public:
  static std::shared_ptr<MemorySignalHub> Create() { return std::shared_ptr<MemorySignalHub>(new MemorySignalHub()); }
  ~MemorySignalHub();  // ends the delivery threads
  MemorySignalHub(const MemorySignalHub&) = delete;
  MemorySignalHub& operator=(const MemorySignalHub&) = delete;

  // The signalling client of the device with `key`. Its delivery thread is
  // started here, so handlers run in the calling thread's network namespace.
  std::shared_ptr<control::SignalClient> Join(const std::string& key);

  // Runs on the sender's thread before every send; an error fails the send
  // (nothing is delivered), and it may block to hold a send back.
  using SendHook = std::function<Result<void>(const control::SignalMessage&)>;
  void SetSendHook(SendHook hook);

  // Every message sent so far, in order, with "from" and "to" filled.
  std::vector<control::SignalMessage> Sent() const;
  // The sent messages of one type.
  std::vector<control::SignalMessage> Sent(std::string_view type) const;
  // Waits up to `timeout` until at least `n` messages of `type` were sent.
  bool WaitForSent(std::string_view type, size_t n, std::chrono::milliseconds timeout) const;

  // Hands `msg` to the handler of `to` as if the server had sent it (a
  // "join", or a message with any sender).
  void Deliver(const std::string& to, control::SignalMessage msg);

 private:
  class Client;
  struct Inbox {
    BoundedQueue<control::SignalMessage> queue{1024};
    std::mutex mu;  // handler
    control::SignalHandler handler;
    std::thread thread;
  };
  MemorySignalHub() = default;
  Result<void> send(const std::string& from, const std::string& to, std::string type, nlohmann::ordered_json payload);
  void setHandler(const std::string& key, control::SignalHandler h);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Inbox>> inboxes_;
  std::vector<control::SignalMessage> sent_;
  SendHook hook_;
};

}  // namespace holvane::testsupport
