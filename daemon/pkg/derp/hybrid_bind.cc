#include "derp/hybrid_bind.h"

#include <cerrno>
#include <cstring>

#include "base/sys_error.h"
#include "derp/constants.h"

namespace holvane::derp {

HybridBind::HybridBind(std::shared_ptr<wireguard::Bind> native, std::shared_ptr<Manager> mgr)
    : LayeredBind(std::move(native), Context::Background()), mgr_(std::move(mgr)) {}

wireguard::ReceiveFunc HybridBind::layerReceiver() {
  if (!mgr_) return nullptr;
  return [this](std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                std::span<wireguard::EndpointPtr> eps) { return receiveDERP(packets, sizes, eps); };
}

Result<wireguard::EndpointPtr> HybridBind::ParseEndpoint(std::string_view text) {
  if (auto ep = ParseEndpointString(text)) return wireguard::EndpointPtr(std::move(*ep));
  return inner_->ParseEndpoint(text);
}

Result<void> HybridBind::Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep) {
  const auto* relay = dynamic_cast<const Endpoint*>(&ep);
  if (relay == nullptr) return inner_->Send(bufs, ep);
  if (!mgr_) return Fail(Error("derp endpoint configured but derp manager is nil"));
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSendBatchTimeout);
  CancelOnExit cancelOnExit(cancel);
  for (const auto& buf : bufs) {
    if (buf.empty()) continue;
    if (auto sent = mgr_->Send(ctx, relay->RelayURL(), relay->NodeKey(), buf); !sent) return sent;
  }
  return Ok();
}

Result<size_t> HybridBind::receiveDERP(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                                       std::span<wireguard::EndpointPtr> eps) {
  auto done = openDone();
  if (!done) return Fail(wireguard::kErrNetClosed);
  auto pkt = mgr_->Recv().Pop(*done);
  // A datagram queued before its sender's relay path was suppressed: once
  // the peer's endpoint is its direct path, it would roam the peer back
  // to the relay, which the other side no longer reads.
  while (pkt && mgr_->DropSuppressed(pkt->Source)) pkt = mgr_->Recv().Pop(*done);
  if (!pkt) return Fail(wireguard::kErrNetClosed);
  // From here on the datagram has left the queue: a failure loses it.
  if (packets.empty() || sizes.empty() || eps.empty()) return Fail(Error("derp receive called with empty buffers"));
  if (packets[0].size() < pkt->Data.size()) return Fail(Error::WithDetail(ErrnoText(EMSGSIZE), Errno{EMSGSIZE}));
  std::memcpy(packets[0].data(), pkt->Data.data(), pkt->Data.size());
  sizes[0] = pkt->Data.size();
  eps[0] = std::make_shared<Endpoint>(std::move(pkt->RelayURL), std::move(pkt->Source));
  return size_t{1};
}

}  // namespace holvane::derp
