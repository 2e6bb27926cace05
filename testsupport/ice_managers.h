// Two of our ICE managers, each in a network namespace of its own (side 0
// in peer 0 of a NAT lab, side 1 in peer 1, or in two given namespaces),
// allowed to signal with each other through an in-memory hub (or the
// signalling clients a test gives). Side 0 has the greater key text unless
// the keys are given, so it is the one that offers.
// Shared by the manager's lab tests, the device tests and the benchmark
// (target holvane::testsupport_ice).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ice/manager.h"
#include "testsupport/log_lines.h"
#include "testsupport/memory_signal.h"
#include "testsupport/nat_lab.h"

namespace holvane::testsupport {

class ManagerPair {
 public:
  struct Options {
    ice::ManagerOptions manager;
    // STUN servers (a lab's own is used when this is empty).
    std::vector<std::string> stunServers;
    // Peer key texts; random ones (the first the greater) when empty.
    std::string keys[2];
    // Called with the side (0 or 1) and the manager's arguments.
    std::function<void(size_t side, const std::string& peer)> onReady;
    std::function<void(size_t side, const std::string& peer, const std::string& reason)> onDegrade;
    // Makes side i's signalling client, inside its namespace; the hub's
    // when empty.
    std::function<std::shared_ptr<control::SignalClient>(size_t side, const std::string& key)> signal;
    // Copies every log line to standard error as well.
    bool echoLogs = false;
  };

  struct Side {
    std::string ns;  // the namespace it runs in
    std::string key;
    std::shared_ptr<control::SignalClient> signal;
    std::shared_ptr<ice::Manager> mgr;
    LogLines log;
  };

  // In peers 0 and 1 of `lab`, with its STUN server unless others are given.
  static Result<std::unique_ptr<ManagerPair>> Build(const NatLab& lab, Options options);
  // In the namespaces `ns0` and `ns1`.
  static Result<std::unique_ptr<ManagerPair>> Build(const std::string& ns0, const std::string& ns1, Options options);
  // Closes both managers and waits for their tasks.
  ~ManagerPair();

  Side& side(size_t i) { return sides_[i]; }
  const std::string& key(size_t i) const { return sides_[i].key; }
  MemorySignalHub& hub() { return *hub_; }

  // StartPeer towards the other side on both sides, each in its namespace.
  Result<void> Start();
  // Runs `fn` in side i's namespace (so agents it makes, and their sockets,
  // are there).
  Result<void> In(size_t i, const std::function<void()>& fn) const;
  // Waits until both sides logged their connection ("ice connected …").
  bool WaitConnected(std::chrono::milliseconds timeout) const;

 private:
  ManagerPair() = default;

  std::shared_ptr<MemorySignalHub> hub_ = MemorySignalHub::Create();
  Side sides_[2];
};

// A random peer key text (44 characters of standard base64).
std::string RandomKeyText();

}  // namespace holvane::testsupport
