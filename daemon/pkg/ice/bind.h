// The middle layer of the WireGuard device's transport: datagrams for an
// "ice://" endpoint go to the ICE manager's Send, datagrams that arrived on
// any ICE connection come from the manager's receive queue, and everything
// else passes to the inner bind (in the daemon the native UDP bind). The
// relay layer (derp::HybridBind) sits above it.
#pragma once

#include <memory>

#include "ice/endpoint.h"
#include "ice/manager.h"
#include "wireguard/layered_bind.h"

namespace holvane::ice {

class Bind : public wireguard::LayeredBind {
 public:
  // Open at once. Without a manager ICE endpoints still parse, but sending
  // to one fails; with one, Open adds a receive function for ICE datagrams
  // to the inner bind's, which ends with the bind's Close or the manager's.
  Bind(std::shared_ptr<wireguard::Bind> native, std::shared_ptr<Manager> mgr);
  // An "ice://" text first; anything else (a malformed "ice://" text
  // included) is the inner bind's to read, and its error stands.
  Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override;
  // ICE endpoints: each non-empty buffer in turn through the manager; the
  // first failure ends the batch. No deadline: an ICE write never waits
  // for the peer.
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep) override;

 private:
  wireguard::ReceiveFunc layerReceiver() override;
  // The endpoint of the last sender, made again only when the sender changes.
  struct EndpointCache {
    std::shared_ptr<const Endpoint> last;
    wireguard::EndpointPtr For(std::string peerKey);
  };
  // Waits for an ICE datagram, for the manager's Close or for this bind's;
  // then takes what else is queued, up to the batch.
  Result<size_t> receiveICE(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                            std::span<wireguard::EndpointPtr> eps, EndpointCache& cache);

  const std::shared_ptr<Manager> mgr_;
};

}  // namespace holvane::ice
