#include "ice/bind.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/sys_error.h"

namespace holvane::ice {

Bind::Bind(std::shared_ptr<wireguard::Bind> native, std::shared_ptr<Manager> mgr)
    : LayeredBind(std::move(native), mgr ? mgr->Done() : Context::Background()), mgr_(std::move(mgr)) {}

wireguard::ReceiveFunc Bind::layerReceiver() {
  if (!mgr_) return nullptr;
  // Each receive function runs on one thread: its endpoint cache needs no lock.
  return [this, cache = std::make_shared<EndpointCache>()](
             std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
             std::span<wireguard::EndpointPtr> eps) { return receiveICE(packets, sizes, eps, *cache); };
}

Result<wireguard::EndpointPtr> Bind::ParseEndpoint(std::string_view text) {
  if (auto ep = ParseEndpointString(text)) return wireguard::EndpointPtr(std::move(*ep));
  return inner_->ParseEndpoint(text);
}

Result<void> Bind::Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep) {
  const auto* direct = dynamic_cast<const Endpoint*>(&ep);
  if (direct == nullptr) return inner_->Send(bufs, ep);
  if (!mgr_) return Fail(Error("ice endpoint configured but ice manager is nil"));
  for (const auto& buf : bufs) {
    if (buf.empty()) continue;
    if (auto sent = mgr_->Send(direct->PeerPublicKey(), buf); !sent) return sent;
  }
  return Ok();
}

Result<size_t> Bind::receiveICE(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                                std::span<wireguard::EndpointPtr> eps, EndpointCache& cache) {
  auto done = openDone();
  if (!done) return Fail(wireguard::kErrNetClosed);
  auto pkt = mgr_->Recv().Pop(*done);
  if (!pkt) return Fail(wireguard::kErrNetClosed);
  // From here on the datagram has left the queue: a failure loses it.
  const size_t room = std::min({packets.size(), sizes.size(), eps.size()});
  if (room == 0) return Fail(Error("ice receive called with empty buffers"));
  if (packets[0].size() < pkt->Data.size()) return Fail(Error::WithDetail(ErrnoText(EMSGSIZE), Errno{EMSGSIZE}));
  // What else is queued already comes along, up to the batch: the device
  // then decrypts a batch at a time, as from a UDP socket.
  size_t n = 0;
  for (;;) {
    if (pkt->Data.size() <= packets[n].size()) {
      std::memcpy(packets[n].data(), pkt->Data.data(), pkt->Data.size());
      sizes[n] = pkt->Data.size();
    } else {
      sizes[n] = 0;  // too long for its buffer: dropped
    }
    eps[n] = cache.For(std::move(pkt->PeerPublicKey));
    if (++n == room) break;
    pkt = mgr_->Recv().TryPop();
    if (!pkt) break;
  }
  return n;
}

wireguard::EndpointPtr Bind::EndpointCache::For(std::string peerKey) {
  if (!last || last->PeerPublicKey() != peerKey) last = std::make_shared<Endpoint>(std::move(peerKey));
  return last;
}

}  // namespace holvane::ice
