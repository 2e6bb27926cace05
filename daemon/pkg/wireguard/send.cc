// The outbound half of the packet path: packets read from the TUN device
// are matched to peers and staged; the crypto workers encrypt whole batches
// (both directions share them); each peer's own thread then sends them.
#include <algorithm>
#include <cstring>

#include "wireguard/device.h"
#include "wireguard/ippacket.h"
#include "wireguard/noise.h"

namespace holvane::wireguard {

void Device::tunReader() {
  std::array<Element*, kMaxBatchSize> elems{};
  std::array<std::span<uint8_t>, kMaxBatchSize> bufs;
  std::array<size_t, kMaxBatchSize> sizes{};
  std::array<Element*, kMaxBatchSize> group{};
  // Room is left for padding up to a multiple of 16 within the largest message.
  constexpr size_t kReadCapacity = kMaxContentSize / kPaddingMultiple * kPaddingMultiple;

  for (;;) {
    for (size_t i = 0; i < kMaxBatchSize; ++i) {
      if (!elems[i]) elems[i] = elements_.Get();
      bufs[i] = std::span<uint8_t>(elems[i]->Payload(), kReadCapacity);
    }
    auto n = tun_->Read(bufs, sizes);
    if (!n) {
      if (!n.error().Is(tun::kErrClosed)) log_.Errorf("failed to read packet from TUN device: {}", n.error().Text());
      break;
    }
    if (!IsUp()) continue;

    std::shared_ptr<Peer> groupPeer;
    size_t groupLen = 0;
    auto flush = [&] {
      if (groupLen == 0) return;
      groupPeer->StagePackets(group.data(), groupLen);
      groupPeer->SendStagedPackets();
      groupLen = 0;
    };
    for (size_t i = 0; i < *n; ++i) {
      Element* e = elems[i];
      auto dst = PacketDestination(e->Payload(), sizes[i]);
      if (!dst) continue;
      auto peer = allowedIps.Lookup(*dst);
      if (!peer) continue;  // no peer owns the destination: dropped, as a router would
      if (peer != groupPeer) {
        flush();
        groupPeer = std::move(peer);
      }
      e->size = sizes[i];
      group[groupLen++] = e;
      elems[i] = nullptr;  // now the peer's
    }
    flush();
  }
  for (Element* e : elems) {
    if (e) FreeElement(e);
  }
}

AeadCipher& Device::ThreadCipher() {
  thread_local AeadCipher cipher;
  return cipher;
}

void Device::EncryptBatch(AeadCipher& cipher, Batch& b) {
  const Keypair& kp = *b.keypair;
  for (size_t i = 0; i < b.n; ++i) {
    Element* e = b.elems[i];
    size_t len = e->size;
    size_t padded = len;
    if (len > 0) {
      size_t rounded = (len + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
      padded = std::max(len, std::min(rounded, static_cast<size_t>(b.mtu)));
      padded = std::min(padded, std::max(len, kMaxContentSize));
    }
    uint8_t* payload = e->Payload();
    std::memset(payload + len, 0, padded - len);
    StoreLe32(e->data, kMessageTransportType);
    StoreLe32(e->data + 4, kp.remoteIndex);
    StoreLe64(e->data + 8, e->counter);
    cipher.Seal(kp.send, e->counter, payload, padded);
    e->size = kMessageTransportHeaderSize + padded + kPoly1305TagSize;
  }
}

void Device::DecryptBatch(AeadCipher& cipher, Batch& b) {
  for (size_t i = 0; i < b.n; ++i) {
    Element* e = b.elems[i];
    e->counter = LoadLe64(e->data + 8);
    e->ok = cipher.Open(e->keypair->receive, e->counter, e->data + kMessageTransportHeaderSize,
                        e->size - kMessageTransportHeaderSize);
    if (e->ok) e->size -= kMessageTransportOverhead;
  }
}

void Device::cryptoWorker() {
  AeadCipher cipher;
  while (auto next = cryptoQueue_.Pop()) {
    Batch* b = *next;
    if (b->kind == Batch::Kind::kEncrypt) {
      EncryptBatch(cipher, *b);
    } else if (b->kind == Batch::Kind::kDecrypt) {
      DecryptBatch(cipher, *b);
    }
    b->MarkDone();
  }
}

}  // namespace holvane::wireguard
