/*
 * Forwards each ICESessions call straight to a shared ICE manager, adding no state, locking or
 * error handling of its own.
 */
#include "holvaned/ice_sessions.h"

namespace holvane::daemon {

namespace {

class ManagerSessions : public ICESessions {
 public:
  // `m` must not be null: both calls dereference it without a check.
  explicit ManagerSessions(std::shared_ptr<ice::Manager> m) : m_(std::move(m)) {}
  void ClosePeer(const std::string& peerKey) override { m_->ClosePeer(peerKey); }
  bool RestartPeer(const Context& ctx, const std::string& peerKey) override { return m_->RestartPeer(ctx, peerKey); }

 private:
  std::shared_ptr<ice::Manager> m_;
};

}  // namespace

std::shared_ptr<ICESessions> managerSessions(std::shared_ptr<ice::Manager> m) {
  return std::make_shared<ManagerSessions>(std::move(m));
}

}  // namespace holvane::daemon
