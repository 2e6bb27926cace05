/*
 * Implements a tunnel interface in memory, with results scripted by the test. The operations
 * record what they were given and consult the scripted errors; the setters and getters let a test
 * steer and inspect them. One mutex guards the changing state, so the test and the code under test
 * may use different threads. ShareFake wraps a fake for code that wants to own its interface.
 */
#include "tun/fake_interface.h"

namespace holvane::tun {

FakeInterface::FakeInterface(std::string name) : name_(std::move(name)) {}

Result<void> FakeInterface::Up() {
  std::lock_guard lk(mu_);
  // A scripted failure leaves up_ as it was.
  if (upErr_) return Fail(*upErr_);
  up_ = true;
  return Ok();
}

Result<void> FakeInterface::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  up_ = false;
  return Ok();
}

Result<void> FakeInterface::ConfigureIPC(std::string_view text) {
  std::function<void(std::string_view)> seen;
  {
    std::lock_guard lk(mu_);
    // The callback is copied under the lock and run without it, so it may call this fake's own
    // methods; with the non-recursive mutex held, that would deadlock.
    seen = onConfigure_;
  }
  if (seen) seen(text);
  std::lock_guard lk(mu_);
  texts_.emplace_back(text);
  // The text is already in texts_, but applied_ keeps the last accepted one, so GetIPC does not
  // show a refused configuration.
  if (configureErr_) return Fail(*configureErr_);
  applied_ = std::string(text);
  return Ok();
}

Result<std::string> FakeInterface::GetIPC() {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(Error("fake interface closed"));
  // The optional itself is tested, so a scripted empty string is answered as such and does not
  // fall back to applied_.
  return state_ ? *state_ : applied_;
}

Result<void> FakeInterface::SyncPeerV4Routes(std::span<const IpAddr> want) {
  std::lock_guard lk(mu_);
  // Counted before the scripted error, so failed calls are included; a failed call leaves the
  // earlier routes in place.
  ++syncCalls_;
  if (syncErr_) return Fail(*syncErr_);
  routes_.clear();
  for (const auto& a : want) {
    if (a.Is4()) routes_.insert(a);
  }
  return Ok();
}

void FakeInterface::FailUp(std::optional<Error> err) {
  std::lock_guard lk(mu_);
  upErr_ = std::move(err);
}

void FakeInterface::OnConfigure(std::function<void(std::string_view)> seen) {
  std::lock_guard lk(mu_);
  onConfigure_ = std::move(seen);
}

void FakeInterface::FailConfigure(std::optional<Error> err) {
  std::lock_guard lk(mu_);
  configureErr_ = std::move(err);
}

void FakeInterface::FailSync(std::optional<Error> err) {
  std::lock_guard lk(mu_);
  syncErr_ = std::move(err);
}

void FakeInterface::SetState(std::optional<std::string> state) {
  std::lock_guard lk(mu_);
  state_ = std::move(state);
}

// Returns a copy made under the lock, which later calls cannot change.
std::vector<std::string> FakeInterface::Texts() const {
  std::lock_guard lk(mu_);
  return texts_;
}

std::set<IpAddr> FakeInterface::V4Routes() const {
  std::lock_guard lk(mu_);
  return routes_;
}

int FakeInterface::SyncCalls() const {
  std::lock_guard lk(mu_);
  return syncCalls_;
}

bool FakeInterface::IsUp() const {
  std::lock_guard lk(mu_);
  return up_;
}

bool FakeInterface::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

namespace {

// Shares ownership of the fake, so destroying this wrapper leaves the fake alive for as long as
// the test holds its own pointer.
class SharedFake : public Interface {
 public:
  explicit SharedFake(std::shared_ptr<FakeInterface> f) : f_(std::move(f)) {}
  Result<void> Up() override { return f_->Up(); }
  Result<void> Close() override { return f_->Close(); }
  Result<void> ConfigureIPC(std::string_view text) override { return f_->ConfigureIPC(text); }
  Result<std::string> GetIPC() override { return f_->GetIPC(); }
  std::string Name() const override { return f_->Name(); }
  Result<void> SyncPeerV4Routes(std::span<const IpAddr> want) override { return f_->SyncPeerV4Routes(want); }

 private:
  std::shared_ptr<FakeInterface> f_;
};

}  // namespace

std::unique_ptr<Interface> ShareFake(std::shared_ptr<FakeInterface> fake) {
  return std::make_unique<SharedFake>(std::move(fake));
}

}  // namespace holvane::tun
