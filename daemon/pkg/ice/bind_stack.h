// The WireGuard device's transport as the daemon builds it at connect: the
// relay layer over the ICE bind over the native UDP bind. A send goes to
// the relay manager for a "derp://" endpoint, to the ICE manager for an
// "ice://" one and to UDP otherwise; endpoint texts are read in that order.
#pragma once

#include <memory>

#include "derp/manager.h"
#include "ice/manager.h"
#include "wireguard/bind.h"

namespace holvane::ice {

// Without an ICE manager the ICE layer is left out (relay over UDP).
std::shared_ptr<wireguard::Bind> NewBindStack(std::shared_ptr<derp::Manager> relays, std::shared_ptr<Manager> ice);

}  // namespace holvane::ice
