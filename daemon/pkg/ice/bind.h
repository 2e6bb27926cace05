// The middle layer of the WireGuard device's transport: datagrams for an
// "ice://" endpoint go to the ICE manager's Send, datagrams that arrived on
// any ICE connection come from the manager's receive queue, and everything
// else passes to the inner bind (in the daemon the native UDP bind). The
// relay layer (derp::HybridBind) sits above it.
#pragma once

#include <memory>
#include <mutex>

#include "base/context.h"
#include "ice/endpoint.h"
#include "ice/manager.h"
#include "wireguard/bind.h"

namespace holvane::ice {

class Bind : public wireguard::Bind {
 public:
  // Open at once. Without a manager ICE endpoints still parse, but sending
  // to one fails.
  Bind(std::shared_ptr<wireguard::Bind> native, std::shared_ptr<Manager> mgr);

  // The inner bind's receive functions, plus one for ICE datagrams when
  // there is a manager; reopens a closed bind.
  Result<wireguard::OpenResult> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override { return native_->SetMark(mark); }
  size_t BatchSize() const override { return native_->BatchSize(); }
  // An "ice://" text first; anything else (a malformed "ice://" text
  // included) is the inner bind's to read, and its error stands.
  Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override;
  // ICE endpoints: each non-empty buffer in turn through the manager; the
  // first failure ends the batch. No deadline: an ICE write never waits
  // for the peer.
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep) override;

 private:
  // The endpoint of the last sender, made again only when the sender changes.
  struct EndpointCache {
    std::shared_ptr<const Endpoint> last;
    wireguard::EndpointPtr For(std::string peerKey);
  };
  // Waits for an ICE datagram, for the manager's Close or for this bind's;
  // then takes what else is queued, up to the batch.
  Result<size_t> receiveICE(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                            std::span<wireguard::EndpointPtr> eps, EndpointCache& cache);

  const std::shared_ptr<wireguard::Bind> native_;
  const std::shared_ptr<Manager> mgr_;

  std::mutex mu_;  // closed_ and done_
  bool closed_ = false;
  // Ended by Close, and by the manager's Close (it derives from the
  // manager's Done); a new one comes with the next Open.
  Context done_;
  CancelFunc closeDone_;
};

}  // namespace holvane::ice
