// The outermost layer of the WireGuard device's transport: datagrams for a
// "derp://" endpoint go through the relay manager, datagrams that arrive
// through relays come from the manager's queue, and everything else passes
// to the inner bind (in the daemon the ICE bind over the native UDP bind).
#pragma once

#include <memory>

#include "derp/endpoint.h"
#include "derp/manager.h"
#include "wireguard/layered_bind.h"

namespace holvane::derp {

class HybridBind : public wireguard::LayeredBind {
 public:
  // Open at once. Without a manager relay endpoints still parse, but
  // sending to one fails; with one, Open adds a receive function for
  // relayed datagrams to the inner bind's.
  HybridBind(std::shared_ptr<wireguard::Bind> native, std::shared_ptr<Manager> mgr);
  // A "derp://" text first; anything else (a malformed "derp://" text
  // included) is the inner bind's to read, and its error stands.
  Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override;
  // Relay endpoints: each non-empty buffer in turn through the manager,
  // within one 5 s limit for the batch; the first failure ends the batch.
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep) override;

 private:
  wireguard::ReceiveFunc layerReceiver() override;
  // One relayed datagram per call, waiting for it or for Close.
  Result<size_t> receiveDERP(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                             std::span<wireguard::EndpointPtr> eps);

  const std::shared_ptr<Manager> mgr_;
};

}  // namespace holvane::derp
