// The outermost layer of the WireGuard device's transport: datagrams for a
// "derp://" endpoint go through the relay manager, datagrams that arrive
// through relays come from the manager's queue, and everything else passes
// to the inner bind (in the daemon the ICE bind over the native UDP bind).
#pragma once

#include <memory>
#include <mutex>

#include "base/context.h"
#include "derp/endpoint.h"
#include "derp/manager.h"
#include "wireguard/bind.h"

namespace holvane::derp {

class HybridBind : public wireguard::Bind {
 public:
  // Open at once. Without a manager relay endpoints still parse, but
  // sending to one fails.
  HybridBind(std::shared_ptr<wireguard::Bind> native, std::shared_ptr<Manager> mgr);

  // The inner bind's receive functions, plus one for relayed datagrams
  // when there is a manager; reopens a closed bind.
  Result<wireguard::OpenResult> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override { return native_->SetMark(mark); }
  size_t BatchSize() const override { return native_->BatchSize(); }
  // A "derp://" text first; anything else (a malformed "derp://" text
  // included) is the inner bind's to read, and its error stands.
  Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override;
  // Relay endpoints: each non-empty buffer in turn through the manager,
  // within one 5 s limit for the batch; the first failure ends the batch.
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep) override;

 private:
  // One relayed datagram per call, waiting for it or for Close.
  Result<size_t> receiveDERP(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                             std::span<wireguard::EndpointPtr> eps);

  const std::shared_ptr<wireguard::Bind> native_;
  const std::shared_ptr<Manager> mgr_;

  std::mutex mu_;  // closed_ and done_
  bool closed_ = false;
  // Ended by Close; a new one comes with the next Open.
  Context done_;
  CancelFunc closeDone_;
};

}  // namespace holvane::derp
