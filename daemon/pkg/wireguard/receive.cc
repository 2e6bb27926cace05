// The inbound half of the packet path: each receive function of the bind
// has a thread that sorts datagrams into handshake messages (for the
// handshake workers) and transport data (decrypted in batches by the crypto
// workers); one ordered thread then checks replays, follows roaming peers,
// runs the timers and writes the packets to the TUN device.
#include <cstring>

#include "wireguard/device.h"
#include "wireguard/ippacket.h"
#include "wireguard/noise.h"

namespace holvane::wireguard {

void Device::receiveLoop(ReceiveFunc fn) {
  const size_t batch = std::clamp<size_t>(bind_->BatchSize(), 1, kMaxBatchSize);
  std::array<Element*, kMaxBatchSize> elems{};
  std::array<std::span<uint8_t>, kMaxBatchSize> bufs;
  std::array<size_t, kMaxBatchSize> sizes{};
  std::array<EndpointPtr, kMaxBatchSize> eps;
  int errorsInRow = 0;

  for (;;) {
    for (size_t i = 0; i < batch; ++i) {
      if (!elems[i]) elems[i] = elements_.Get();
      bufs[i] = std::span<uint8_t>(elems[i]->data, kMaxMessageSize);
    }
    auto n = fn(std::span<const std::span<uint8_t>>(bufs.data(), batch), std::span<size_t>(sizes.data(), batch),
                std::span<EndpointPtr>(eps.data(), batch));
    if (!n) {
      if (n.error().Is(kErrNetClosed)) break;
      // Other errors are transient; a long run of them is worth a line now and then.
      if (errorsInRow++ % 1000 == 0) log_.Errorf("failed to receive packet: {}", n.error().Text());
      // A bind that fails again and again must not make this thread spin.
      if (errorsInRow > 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    errorsInRow = 0;

    Batch* b = nullptr;
    uint32_t cachedIndex = 0;
    std::optional<IndexEntry> cached;
    for (size_t i = 0; i < *n; ++i) {
      size_t size = sizes[i];
      EndpointPtr ep = std::move(eps[i]);
      if (size < 4 || !ep) continue;
      const uint8_t* msg = elems[i]->data;
      uint32_t type = LoadLe32(msg);
      const bool initiationOrResponse = (type == kMessageInitiationType && size == kMessageInitiationSize) ||
                                        (type == kMessageResponseType && size == kMessageResponseSize);
      if (initiationOrResponse || (type == kMessageCookieReplyType && size == kMessageCookieReplySize)) {
        // A bad mac1 is dropped here, silently: only messages for this
        // device take a place in the queue, so only they count towards
        // its load.
        if (initiationOrResponse && !cookieChecker.CheckMac1(ByteView(msg, size))) {
          if (log_.VerboseEnabled()) log_.Verbosef("received a handshake message with an invalid mac1");
          continue;
        }
        if (initiationOrResponse && underLoad() && !admitUnderLoad(ByteView(msg, size), ep)) continue;
        HandshakeItem item;
        std::memcpy(item.msg.data(), msg, size);
        item.size = size;
        item.from = std::move(ep);
        if (!handshakeQueue_.TryPush(std::move(item)))
          log_.Verbosef("handshake queue full, dropping a handshake message");
        continue;
      }
      if (type != kMessageTransportType || size < kMessageKeepaliveSize) continue;
      uint32_t receiver = LoadLe32(msg + 4);
      if (!cached || receiver != cachedIndex) {
        cached = LookupIndex(receiver);
        cachedIndex = receiver;
      }
      if (!cached || !cached->keypair) continue;
      if (clock_.Now() - cached->keypair->created >= kRejectAfterTime) continue;
      // A replay (its counter is in clear) would be refused after the
      // decryption: it is dropped before it costs one.
      if (cached->keypair->replay.Refused(LoadLe64(msg + 8))) continue;
      Element* e = elems[i];
      elems[i] = nullptr;
      e->size = size;
      e->keypair = cached->keypair;
      e->peer = cached->peer;
      e->endpoint = std::move(ep);
      if (!b) {
        b = batches_.Get();
        b->kind = Batch::Kind::kDecrypt;
        b->done.store(0);
        b->n = 0;
      }
      b->elems[b->n++] = e;
    }
    if (!b) continue;
    const bool inlineCrypto = b->n <= kInlineCryptoMaxBatch && cryptoQueue_.Size() == 0;
    if (inlineCrypto) {
      DecryptBatch(ThreadCipher(), *b);
      b->MarkDone();
      // Nothing waits for the ordered stage: run it here, saving a thread handoff.
      if (orderedPending_.load(std::memory_order_acquire) == 0 && orderedMu_.try_lock()) {
        if (orderedPending_.load(std::memory_order_acquire) == 0) {
          processOrdered(b);
          orderedMu_.unlock();
          continue;
        }
        orderedMu_.unlock();
      }
    }
    orderedPending_.fetch_add(1, std::memory_order_acq_rel);
    if (!receiveQueue_.Push(b)) {
      orderedPending_.fetch_sub(1, std::memory_order_acq_rel);
      for (size_t i = 0; i < b->n; ++i) FreeElement(b->elems[i]);
      b->n = 0;
      batches_.Put(b);
      break;
    }
    if (!inlineCrypto && !cryptoQueue_.Push(b)) {
      for (size_t i = 0; i < b->n; ++i) b->elems[i]->ok = false;
      b->MarkDone();
    }
  }
  for (Element* e : elems) {
    if (e) FreeElement(e);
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

void Device::receiveOrdered() {
  while (auto next = receiveQueue_.Pop()) {
    Batch* b = *next;
    b->WaitDone();
    {
      std::lock_guard lk(orderedMu_);
      processOrdered(b);
    }
    orderedPending_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void Device::processOrdered(Batch* b) {
  std::array<std::span<const uint8_t>, kMaxBatchSize> out;
  // The peers seen in this batch, so that their timers run once per batch.
  struct Seen {
    Peer* peer;
    bool data;
    uint64_t bytes;
  };
  std::array<Seen, kMaxBatchSize> seen;
  size_t nOut = 0, nSeen = 0;
  for (size_t i = 0; i < b->n; ++i) {
    Element* e = b->elems[i];
    if (!e->ok) continue;
    Peer& peer = *e->peer;
    if (!e->keypair->replay.ValidateCounter(e->counter)) continue;
    // Authenticated from here on.
    if (peer.ReceivedWithKeypair(e->keypair)) {
      peer.TimersHandshakeComplete();
      peer.SendStagedPackets();
    }
    peer.SetEndpointFromPacket(e->endpoint);
    size_t s = 0;
    while (s < nSeen && seen[s].peer != &peer) ++s;
    if (s == nSeen) seen[nSeen++] = Seen{&peer, false, 0};
    seen[s].bytes += e->size + kMessageTransportOverhead;
    if (e->size == 0) continue;  // a keepalive
    seen[s].data = true;
    auto inner = ParseInnerPacket(e->Payload(), e->size);
    if (!inner) {
      if (log_.VerboseEnabled())
        log_.Verbosef("peer {}: dropping a packet that is not a valid IP packet", ShortKey(peer.PublicKey()));
      continue;
    }
    auto owner = allowedIps.Lookup(inner->source);
    if (owner.get() != &peer) {
      if (log_.VerboseEnabled())
        log_.Verbosef("peer {}: dropping a packet from {}, outside its allowed IPs", ShortKey(peer.PublicKey()),
                      inner->source.String());
      continue;
    }
    out[nOut++] = std::span<const uint8_t>(e->Payload(), inner->length);
  }
  for (size_t s = 0; s < nSeen; ++s) {
    Peer& peer = *seen[s].peer;
    peer.KeepKeyFreshReceiving();
    peer.TimersAnyAuthenticatedPacketTraversal();
    peer.TimersAnyAuthenticatedPacketReceived();
    if (seen[s].data) peer.TimersDataReceived();
    // Counted once the timers have taken the packets in: a reader of the
    // counters (the device tests move their clock on them) sees a packet
    // counted only with its effects.
    peer.rxBytes.fetch_add(seen[s].bytes, std::memory_order_relaxed);
  }
  if (nOut > 0) {
    if (auto r = tun_->Write(std::span<const std::span<const uint8_t>>(out.data(), nOut));
        !r && !r.error().Is(tun::kErrClosed)) {
      log_.Errorf("failed to write packets to TUN device: {}", r.error().Text());
    }
  }
  for (size_t i = 0; i < b->n; ++i) FreeElement(b->elems[i]);
  b->n = 0;
  batches_.Put(b);
}

bool Device::underLoad() {
  int64_t now = clock_.Now().time_since_epoch().count();
  if (handshakeQueue_.Size() >= kUnderLoadQueueLength) {
    underLoadUntil_.store(now + std::chrono::nanoseconds(kUnderLoadAfterTime).count());
  }
  return now < underLoadUntil_.load();
}

bool Device::admitUnderLoad(ByteView msg, const EndpointPtr& from) {
  std::string source = from->DstToBytes();
  ByteView sourceBytes(reinterpret_cast<const uint8_t*>(source.data()), source.size());
  if (!cookieChecker.CheckMac2(msg, sourceBytes)) {
    // One reply now and then is all an honest sender needs (it retries
    // only after kRekeyTimeout); a flood from one address gets no more.
    if (!cookieReplies.Allow(source)) return false;
    auto reply = cookieChecker.CreateReply(msg, LoadLe32(msg.data() + 4), sourceBytes);
    auto bytes = reply.Marshal();
    std::span<const uint8_t> one[] = {bytes};
    if (auto r = bind_->Send(one, *from); !r) log_.Verbosef("failed to send cookie reply: {}", r.error().Text());
    return false;
  }
  IpAddr ip = from->DstIP();
  if (!ip.Valid()) return rateLimiter.Allow(source);
  auto raw = ip.Bytes();
  return rateLimiter.Allow(std::string(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

void Device::handshakeWorker() {
  while (auto item = handshakeQueue_.Pop()) handleHandshake(*item);
}

void Device::handleHandshake(HandshakeItem& item) {
  ByteView msg(item.msg.data(), item.size);
  uint32_t type = LoadLe32(item.msg.data());
  if (type == kMessageCookieReplyType) {
    auto reply = MessageCookieReply::Parse(msg);
    if (!reply) return;
    auto entry = LookupIndex(reply->receiver);
    if (!entry || !entry->peer->Running()) return;
    if (!entry->peer->cookieGenerator.ConsumeReply(*reply)) {
      log_.Verbosef("could not decrypt a cookie reply");
    }
    return;
  }
  // Its mac1 was checked on receipt, and its mac2 there when under load.
  if (type == kMessageInitiationType) {
    auto init = MessageInitiation::Parse(msg);
    if (!init) return;
    auto peer = ConsumeMessageInitiation(*init);
    if (!peer) {
      if (log_.VerboseEnabled())
        log_.Verbosef("received an invalid or unauthorised handshake initiation from {}", item.from->DstToString());
      return;
    }
    peer->SetEndpointFromPacket(item.from);
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketReceived();
    peer->rxBytes.fetch_add(item.size, std::memory_order_relaxed);
    peer->SendHandshakeResponse();
    return;
  }
  auto resp = MessageResponse::Parse(msg);
  if (!resp) return;
  auto peer = ConsumeMessageResponse(*resp);
  if (!peer) {
    if (log_.VerboseEnabled())
      log_.Verbosef("received an invalid handshake response from {}", item.from->DstToString());
    return;
  }
  peer->SetEndpointFromPacket(item.from);
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketReceived();
  peer->BeginSymmetricSession(Handshake::State::kResponseConsumed);
  peer->TimersSessionDerived();
  peer->TimersHandshakeComplete();
  peer->rxBytes.fetch_add(item.size, std::memory_order_relaxed);
  peer->SendKeepalive();
}

}  // namespace holvane::wireguard
