// A tunnel interface for the daemon core's tests: it keeps what the daemon
// asked of it (every configuration text, the IPv4 host routes, up and
// closed) and fails an operation when the test says so. No device, no
// kernel state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tun/interface.h"

namespace holvane::tun {

class FakeInterface : public Interface {
 public:
  explicit FakeInterface(std::string name = "utun");

  Result<void> Up() override;
  Result<void> Close() override;
  // Keeps the text (also when failing it), then answers the scripted error.
  Result<void> ConfigureIPC(std::string_view text) override;
  // The scripted device state when one is set, else the last text that
  // ConfigureIPC accepted (empty before any); after Close an error, as a
  // closed device answers.
  Result<std::string> GetIPC() override;
  std::string Name() const override { return name_; }
  // Makes the routes the IPv4 addresses of `want`, unless scripted to fail.
  Result<void> SyncPeerV4Routes(std::span<const IpAddr> want) override;

  // From now on the operation fails with `err` (nothing: it succeeds again).
  void FailUp(std::optional<Error> err);
  void FailConfigure(std::optional<Error> err);
  void FailSync(std::optional<Error> err);
  // From now on `seen` runs with every text given to ConfigureIPC, before
  // it is kept or failed, on the caller's thread: what else holds at the
  // moment the device takes a configuration.
  void OnConfigure(std::function<void(std::string_view)> seen);
  // From now on GetIPC answers `state` (nothing: the applied text again),
  // as a device adds its counters to what it was given.
  void SetState(std::optional<std::string> state);

  // Every text given to ConfigureIPC, in order, failed ones included.
  std::vector<std::string> Texts() const;
  // The IPv4 host routes as the last successful sync left them.
  std::set<IpAddr> V4Routes() const;
  int SyncCalls() const;
  bool IsUp() const;
  bool IsClosed() const;

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::optional<Error> upErr_, configureErr_, syncErr_;
  std::function<void(std::string_view)> onConfigure_;
  std::vector<std::string> texts_;
  std::string applied_;
  std::optional<std::string> state_;
  std::set<IpAddr> routes_;
  int syncCalls_ = 0;
  bool up_ = false;
  bool closed_ = false;
};

// An interface that hands every call on to `fake`: for code that owns its
// tunnel while the test keeps the fake and looks at it afterwards.
std::unique_ptr<Interface> ShareFake(std::shared_ptr<FakeInterface> fake);

}  // namespace holvane::tun
