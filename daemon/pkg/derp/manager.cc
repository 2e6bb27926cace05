#include "derp/manager.h"

#include <variant>

#include "base/counters.h"
#include "base/encoding.h"
#include "base/text_forms.h"
#include "derp/constants.h"

namespace holvane::derp {

namespace {

// "[" + the first five characters of the key's standard base64 + "]", the
// short form log lines name a node key by.
std::string shortKey(const NodePublic& key) { return "[" + Base64Encode(key).substr(0, 5) + "]"; }

}  // namespace

Manager::Manager(const NodePrivate& priv, Logf logf, LocalRelays local)
    : priv_(priv),
      logf_(logf ? std::move(logf) : Logf([](std::string_view) {})),
      local_(local),
      recvCh_(kRecvQueueCapacity) {}

Manager::~Manager() {
  (void)Close();
  std::list<RecvTask> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

std::string Manager::PublicKeyString() const { return NodeKeyText(PublicOf(priv_)); }

Result<void> Manager::Send(const Context& ctx, const std::string& relayURL, std::string_view dstNodeKey,
                           std::span<const uint8_t> pkt) {
  if (relayURL.empty()) {
    sendErrors_.fetch_add(1);
    return Fail(Error("derp relay URL required"));
  }
  auto dst = ParseNodeKeyText(dstNodeKey);
  if (!dst) {
    sendErrors_.fetch_add(1);
    return Fail(Error::WithCause(fmt::format("parse derp node key {}: {}", Quote(dstNodeKey), dst.error().Text()),
                                 dst.error()));
  }
  auto c = client(ctx, relayURL);
  if (!c) {
    sendErrors_.fetch_add(1);
    return Fail(c.error());
  }
  if (auto sent = (*c)->Send(*dst, pkt); !sent) {
    sendErrors_.fetch_add(1);
    return sent;
  }
  sentPackets_.fetch_add(1);
  RaiseToMax(maxPacketBytes_, pkt.size());
  return Ok();
}

Result<Manager::ClientPtr> Manager::client(const Context& ctx, const std::string& relayURL) {
  ClientPtr c;
  {
    std::lock_guard lk(mu_);
    if (auto it = clients_.find(relayURL); it != clients_.end()) return it->second;
    auto made = Client::New(priv_, relayURL, logf_, local_);
    if (!made) return Fail(made.error());
    c = std::move(*made);
    clients_[relayURL] = c;
  }
  // Other senders to this relay use the client meanwhile; it holds their
  // datagrams back until it is connected.
  if (auto connected = c->Connect(ctx); !connected) {
    bool first = false;
    {
      std::lock_guard lk(mu_);
      if (auto it = clients_.find(relayURL); it != clients_.end() && it->second == c) clients_.erase(it);
      // Said once per relay: every datagram for its peers is refused alike.
      if (connected.error().Is(kErrUnsafeRelay)) first = refusedRelays_.insert(relayURL).second;
    }
    if (first) logf_(fmt::format("derp relay {} refused: {}", relayURL, connected.error().Text()));
    c->Close();
    return Fail(connected.error());
  }
  startRecvLoop(relayURL, c);
  return c;
}

void Manager::startRecvLoop(const std::string& relayURL, ClientPtr c) {
  std::lock_guard lk(tasksMu_);
  // Tasks of clients that failed earlier are over; their threads are joined here.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished.load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  RecvTask& task = tasks_.emplace_back();
  task.thread = std::thread([this, relayURL, c = std::move(c), &task] {
    recvLoop(relayURL, c);
    task.finished.store(true);
  });
}

void Manager::recvLoop(const std::string& relayURL, const ClientPtr& c) {
  for (;;) {
    auto msg = c->Recv();
    if (!msg) {
      recvErrors_.fetch_add(1);
      logf_(fmt::format("derp recv {}: {}", relayURL, msg.error().Text()));
      if (!msg.error().Is(kErrClientClosed)) {
        // The connection is gone: drop the client (unless it was replaced
        // already), so that the next send to this relay connects afresh.
        {
          std::lock_guard lk(mu_);
          if (auto it = clients_.find(relayURL); it != clients_.end() && it->second == c) clients_.erase(it);
        }
        c->Close();
      }
      return;
    }
    auto* pkt = std::get_if<ReceivedPacket>(&*msg);
    if (pkt == nullptr) continue;  // the relay's notices
    std::string source = NodeKeyText(pkt->source);
    if (DropSuppressed(source)) continue;
    RaiseToMax(maxPacketBytes_, pkt->data.size());
    // The client hands over a buffer of exactly the datagram's length.
    if (recvCh_.TryPush(Packet{std::move(source), relayURL, std::move(pkt->data)})) {
      recvPackets_.fetch_add(1);
    } else {
      recvQueueDrops_.fetch_add(1);
      if (uint64_t n = queueFullLines_.Drop()) {
        logf_(DropLines::Told(fmt::format("derp recv queue full; dropping packet from {}", shortKey(pkt->source)), n));
      }
    }
  }
}

void Manager::SetSuppressed(const std::string& nodeKey, bool suppressed) {
  if (nodeKey.empty()) return;
  std::lock_guard lk(mu_);
  if (suppressed) {
    suppressed_.insert(nodeKey);
  } else {
    suppressed_.erase(nodeKey);
  }
}

bool Manager::IsSuppressed(const std::string& nodeKey) const {
  std::lock_guard lk(mu_);
  return suppressed_.contains(nodeKey);
}

bool Manager::DropSuppressed(const std::string& nodeKey) {
  if (!IsSuppressed(nodeKey)) return false;
  suppressedPackets_.fetch_add(1);
  return true;
}

derp::Stats Manager::Stats() const {
  derp::Stats s;
  s.SentPackets = sentPackets_.load();
  s.RecvPackets = recvPackets_.load();
  s.RecvQueueDrops = recvQueueDrops_.load();
  s.SuppressedPackets = suppressedPackets_.load();
  s.SendErrors = sendErrors_.load();
  s.RecvErrors = recvErrors_.load();
  s.MaxPacketBytes = maxPacketBytes_.load();
  return s;
}

Result<void> Manager::Close() {
  std::map<std::string, ClientPtr> clients;
  {
    std::lock_guard lk(mu_);
    clients.swap(clients_);
  }
  // Closing waits for each client's I/O thread, so it is done outside mu_;
  // their receive tasks then end with kErrClientClosed.
  for (auto& [url, c] : clients) c->Close();
  return Ok();
}

}  // namespace holvane::derp
