/*
 * Builds the transport from the inside out: UDP first, then ICE if there is a manager for it, then
 * the relay layer, each handed the one below.
 */
#include "ice/bind_stack.h"

#include "derp/hybrid_bind.h"
#include "ice/bind.h"
#include "wireguard/udp_bind.h"

namespace holvane::ice {

std::shared_ptr<wireguard::Bind> NewBindStack(std::shared_ptr<derp::Manager> relays, std::shared_ptr<Manager> ice) {
  std::shared_ptr<wireguard::Bind> inner = std::make_shared<wireguard::UdpBind>();
  if (ice) inner = std::make_shared<Bind>(std::move(inner), std::move(ice));
  return std::make_shared<derp::HybridBind>(std::move(inner), std::move(relays));
}

}  // namespace holvane::ice
