/*
 * Builds the two managers, wires them to each other through signalling, starts them and takes them
 * down again. Build settles the keys first, because each side is told the other's key as its one
 * allowed peer, and finishes both sides before Start begins towards either. WaitConnected goes by
 * the text in each side's log, which the managers write through the log function given to them.
 */
#include "testsupport/ice_managers.h"

#include <openssl/rand.h>

#include "base/encoding.h"

namespace holvane::testsupport {

std::string RandomKeyText() {
  uint8_t raw[32];
  RAND_bytes(raw, sizeof raw);
  return Base64Encode(std::span<const uint8_t>(raw, sizeof raw));
}

Result<std::unique_ptr<ManagerPair>> ManagerPair::Build(const NatLab& lab, Options o) {
  if (lab.Peers() < 2) return Fail(Error("manager pair: the lab needs two peers"));
  if (o.stunServers.empty() && lab.HasStun()) o.stunServers = {NatLab::StunURL()};
  return Build(lab.peer(0).ns, lab.peer(1).ns, std::move(o));
}

Result<std::unique_ptr<ManagerPair>> ManagerPair::Build(const std::string& ns0, const std::string& ns1, Options o) {
  std::unique_ptr<ManagerPair> p(new ManagerPair());
  // One missing key replaces both, so a single given key is dropped. The swap leaves the greater
  // text on side 0.
  if (o.keys[0].empty() || o.keys[1].empty()) {
    o.keys[0] = RandomKeyText();
    o.keys[1] = RandomKeyText();
    if (o.keys[0] < o.keys[1]) std::swap(o.keys[0], o.keys[1]);
  }
  for (size_t i = 0; i < 2; i++) {
    Side& s = p->sides_[i];
    s.ns = i == 0 ? ns0 : ns1;
    s.key = o.keys[i];
    const std::string other = o.keys[1 - i];
    ice::ReadyFunc ready;
    ice::DegradeFunc degrade;
    if (o.onReady) ready = [f = o.onReady, i](const std::string& peer) { f(i, peer); };
    if (o.onDegrade) {
      degrade = [f = o.onDegrade, i](const std::string& peer, const std::string& why) { f(i, peer, why); };
    }
    auto entered = RunInNetns(s.ns, [&] { s.signal = o.signal ? o.signal(i, s.key) : p->hub_->Join(s.key); });
    if (!entered) return Fail("manager pair", entered.error());
    if (!s.signal) return Fail(Error("manager pair: no signalling client"));
    s.mgr = ice::NewManager(s.key, o.stunServers, s.signal, ready, degrade, s.log.Func(o.echoLogs), o.manager);
    s.mgr->SetAllowedPeers({other});
    // The handler holds the manager weakly, so it does not keep it alive, and a message that comes
    // after the manager is gone is dropped.
    s.signal->SetSignalHandler([weak = std::weak_ptr<ice::Manager>(s.mgr)](const control::SignalMessage& msg) {
      if (auto m = weak.lock()) m->HandleSignal(msg);
    });
  }
  return p;
}

// Both managers are closed before either is waited for, so neither wait runs while the other side
// is still open. The null checks cover a pair that Build gave up on halfway.
ManagerPair::~ManagerPair() {
  for (auto& s : sides_) {
    if (s.signal) s.signal->SetSignalHandler(nullptr);
    if (s.mgr) (void)s.mgr->Close();
  }
  for (auto& s : sides_) {
    if (s.mgr) (void)s.mgr->WaitForTasks(std::chrono::seconds(20));
  }
}

Result<void> ManagerPair::In(size_t i, const std::function<void()>& fn) const { return RunInNetns(sides_[i].ns, fn); }

Result<void> ManagerPair::Start() {
  for (size_t i = 0; i < 2; i++) {
    auto& s = sides_[i];
    if (auto r = In(i, [&] { s.mgr->StartPeer(Context::Background(), sides_[1 - i].key); }); !r) return r;
  }
  return Ok();
}

// Both sides share one deadline: with 10 s given and 7 s spent on side 0, side 1 gets 3 s. A
// deadline already past gives a wait of zero, not a negative one.
bool ManagerPair::WaitConnected(std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (const auto& s : sides_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (!s.log.WaitFor("probing before endpoint switch", std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  return true;
}

}  // namespace holvane::testsupport
