// The outbound half of the packet path, in the order a packet takes it:
// packets read from the TUN device are matched to peers and staged; a peer
// with a usable session numbers them into batches (else it starts a
// handshake); the crypto workers encrypt whole batches (both directions
// share them); each peer's own thread then sends its batches in order.
// Handshake messages take the same send thread.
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

void Peer::StagePackets(Element* const* elems, size_t n) {
  std::lock_guard lk(stagedMu_);
  for (size_t i = 0; i < n; ++i) {
    if (stagedCount_ == kMaxStagedPackets) {
      device_.FreeElement(staged_[stagedHead_]);
      stagedHead_ = (stagedHead_ + 1) % kMaxStagedPackets;
      --stagedCount_;
    }
    staged_[(stagedHead_ + stagedCount_) % kMaxStagedPackets] = elems[i];
    ++stagedCount_;
  }
}

void Peer::flushStaged() {
  std::lock_guard lk(stagedMu_);
  while (stagedCount_ > 0) {
    device_.FreeElement(staged_[stagedHead_]);
    stagedHead_ = (stagedHead_ + 1) % kMaxStagedPackets;
    --stagedCount_;
  }
}

void Peer::SendStagedPackets() {
  bool needHandshake = false;
  {
    std::lock_guard lk(stagedMu_);
    if (stagedCount_ == 0) return;
    std::shared_ptr<Keypair> kp = sendingKeypair();
    if (!Running() || !kp) {
      needHandshake = Running();
    } else {
      // Every staged packet gets its counter here, in order, under the
      // staging lock; the send queue takes the batches in the same order.
      while (stagedCount_ > 0 && !needHandshake) {
        Batch* b = fillBatchLocked(kp, needHandshake);
        if (b == nullptr) break;
        queueBatchLocked(b);
      }
    }
  }
  if (needHandshake) SendHandshakeInitiation(false);
}

Batch* Peer::fillBatchLocked(const std::shared_ptr<Keypair>& kp, bool& keysUsedUp) {
  Batch* b = device_.batches().Get();
  b->kind = Batch::Kind::kEncrypt;
  b->done.store(0);
  b->n = 0;
  b->keypair = kp;
  b->peer = shared_from_this();
  b->mtu = device_.mtu();
  while (stagedCount_ > 0 && b->n < kMaxBatchSize) {
    uint64_t nonce = kp->sendNonce.fetch_add(1);
    if (nonce >= kRejectAfterMessages) {
      kp->sendNonce.store(kRejectAfterMessages);
      keysUsedUp = true;
      break;
    }
    Element* e = staged_[stagedHead_];
    stagedHead_ = (stagedHead_ + 1) % kMaxStagedPackets;
    --stagedCount_;
    e->counter = nonce;
    b->elems[b->n++] = e;
  }
  if (b->n == 0) {
    freeBatch(b);
    return nullptr;
  }
  return b;
}

void Peer::queueBatchLocked(Batch* b) {
  const bool inlineCrypto = b->n <= kInlineCryptoMaxBatch && device_.cryptoQueue().Size() == 0;
  if (inlineCrypto) {
    Device::EncryptBatch(Device::ThreadCipher(), *b);
    b->MarkDone();
  }
  // The send queue takes it first: a batch in the crypto queue always has a sender waiting for it.
  if (!sendQueue_.TryPush(b)) {
    freeBatch(b);
    return;
  }
  if (!inlineCrypto && !device_.cryptoQueue().Push(b)) {
    for (size_t i = 0; i < b->n; ++i) b->elems[i]->size = SIZE_MAX;
    b->MarkDone();
  }
}

void Peer::SendKeepalive() {
  {
    std::lock_guard lk(stagedMu_);
    if (stagedCount_ == 0 && Running()) {
      Element* e = device_.elements().Get();
      e->size = 0;
      staged_[(stagedHead_ + stagedCount_) % kMaxStagedPackets] = e;
      ++stagedCount_;
    }
  }
  SendStagedPackets();
}

std::shared_ptr<Keypair> Peer::sendingKeypair() const {
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard kl(keypairsMu_);
    kp = current_;
  }
  if (!kp || kp->sendNonce.load() >= kRejectAfterMessages || device_.clock().Now() - kp->created >= kRejectAfterTime) {
    return nullptr;
  }
  return kp;
}

void Peer::AnnounceEndpoint() {
  if (Running() && sendingKeypair()) SendKeepalive();
}

void Peer::SendRaw(ByteView msg) {
  Element* e = device_.elements().Get();
  std::memcpy(e->data, msg.data(), msg.size());
  e->size = msg.size();
  Batch* b = device_.batches().Get();
  b->kind = Batch::Kind::kRaw;
  b->n = 1;
  b->elems[0] = e;
  b->keypair.reset();
  b->peer = shared_from_this();
  b->done.store(1);
  if (!sendQueue_.TryPush(b)) freeBatch(b);
}

void Peer::SendHandshakeInitiation(bool isRetry) {
  if (!Running()) return;
  if (!isRetry) {
    std::lock_guard lk(timerMu_);
    handshakeAttempts_ = 0;
  }
  auto msg = device_.CreateMessageInitiation(*this);
  if (!msg) return;
  auto bytes = msg->Marshal();
  cookieGenerator.AddMacs(bytes);
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  // Armed before the initiation leaves: its answer can come back, and
  // disarm the retry, before this thread would go on.
  TimersHandshakeInitiated();
  SendRaw(bytes);
}

void Peer::SendHandshakeResponse() {
  auto msg = device_.CreateMessageResponse(*this);
  if (!msg) return;
  auto bytes = msg->Marshal();
  cookieGenerator.AddMacs(bytes);
  BeginSymmetricSession(Handshake::State::kResponseCreated);
  TimersSessionDerived();
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  SendRaw(bytes);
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

void Peer::senderLoop() {
  std::array<std::span<const uint8_t>, kMaxBatchSize> bufs;
  while (auto next = sendQueue_.Pop()) {
    Batch* b = *next;
    b->WaitDone();
    size_t n = 0, bytes = 0;
    bool data = false;
    for (size_t i = 0; i < b->n; ++i) {
      Element* e = b->elems[i];
      if (e->size == SIZE_MAX) continue;  // dropped before encryption
      if (b->kind == Batch::Kind::kEncrypt && e->size > kMessageKeepaliveSize) data = true;
      bufs[n++] = std::span<const uint8_t>(e->data, e->size);
      bytes += e->size;
    }
    EndpointPtr ep = GetEndpoint();
    if (n > 0 && !ep) {
      if (device_.log().VerboseEnabled())
        device_.log().Verbosef("peer {} has no endpoint; dropping {} packets", ShortKey(publicKey_), n);
    } else if (n > 0) {
      // The timers take the batch in before it leaves: the peer's answer
      // can arrive, and stop the wait for it or ask for a keepalive, before
      // the send returns.
      if (b->kind == Batch::Kind::kEncrypt) {
        TimersAnyAuthenticatedPacketTraversal();
        TimersAnyAuthenticatedPacketSent();
        if (data) TimersDataSent();
      }
      auto r = device_.bind().Send(std::span<const std::span<const uint8_t>>(bufs.data(), n), *ep);
      if (!r) {
        if (device_.log().VerboseEnabled())
          device_.log().Verbosef("failed to send to peer {}: {}", ShortKey(publicKey_), r.error().Text());
      } else {
        if (b->kind == Batch::Kind::kEncrypt) KeepKeyFreshSending();
        // Counted with its effects, as received packets are.
        txBytes.fetch_add(bytes, std::memory_order_relaxed);
      }
    }
    freeBatch(b);
  }
}

void Peer::freeBatch(Batch* b) {
  for (size_t i = 0; i < b->n; ++i) device_.FreeElement(b->elems[i]);
  b->n = 0;
  b->keypair.reset();
  b->peer.reset();
  device_.batches().Put(b);
}

}  // namespace holvane::wireguard
