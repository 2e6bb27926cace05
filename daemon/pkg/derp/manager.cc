#include "derp/manager.h"

#include <algorithm>
#include <system_error>
#include <variant>

#include "base/counters.h"
#include "base/encoding.h"
#include "base/sys_error.h"
#include "base/text_forms.h"
#include "derp/constants.h"

namespace holvane::derp {

namespace {

// "[" + the first five characters of the key's standard base64 + "]", the
// short form log lines name a node key by.
std::string shortKey(const NodePublic& key) { return "[" + Base64Encode(key).substr(0, 5) + "]"; }

}  // namespace

const Error kErrTooManyRelays = Error::Named("derp: too many relays");

Manager::Manager(const NodePrivate& priv, Logf logf, LocalRelays local, Clock& clock)
    : priv_(priv),
      logf_(logf ? std::move(logf) : Logf([](std::string_view) {})),
      local_(local),
      clock_(clock),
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

namespace {

// The wait after the `failures`-th failure in a row: kRelayRetryFirst,
// doubled each time, at most kRelayRetryMax.
Duration retryDelay(unsigned failures) {
  Duration d = kRelayRetryFirst;
  for (unsigned i = 1; i < failures && d < kRelayRetryMax; i++) d *= 2;
  return std::min<Duration>(d, kRelayRetryMax);
}

}  // namespace

Result<Manager::ClientPtr> Manager::client(const Context& ctx, const std::string& relayURL) {
  ClientPtr c;
  {
    std::lock_guard lk(mu_);
    auto it = relays_.find(relayURL);
    if (it != relays_.end() && it->second.client) return it->second.client;
    if (it == relays_.end() && relays_.size() >= kMaxRelayClients) {
      return Fail(Error::WithCause(
          fmt::format("{}: {} is past the {} in use", kErrTooManyRelays.Text(), relayURL, kMaxRelayClients),
          kErrTooManyRelays));
    }
    const TimePoint now = clock_.Now();
    if (it != relays_.end() && now < it->second.retryAt) {
      const Error& last = *it->second.last;
      return Fail(Error::WithCause(fmt::format("derp relay {}: next try in {}: {}", relayURL,
                                               FormatDuration(it->second.retryAt - now), last.Text()),
                                   last));
    }
    auto made = Client::New(priv_, relayURL, logf_, local_);
    if (!made) return Fail(made.error());
    c = std::move(*made);
    relays_[relayURL].client = c;
  }
  // Other senders to this relay use the client meanwhile; it holds their
  // datagrams back until it is connected.
  auto connected = c->Connect(ctx);
  if (connected) connected = startRecvLoop(relayURL, c);
  if (!connected) {
    bool tell = false;
    {
      std::lock_guard lk(mu_);
      failedLocked(relayURL, c, connected.error());
      // Said once per relay: every datagram for its peers is refused alike.
      if (auto it = relays_.find(relayURL); it != relays_.end() && connected.error().Is(kErrUnsafeRelay)) {
        tell = !it->second.refusalLogged;
        it->second.refusalLogged = true;
      }
    }
    if (tell) logf_(fmt::format("derp relay {} refused: {}", relayURL, connected.error().Text()));
    c->Close();
    return Fail(connected.error());
  }
  return c;
}

void Manager::failedLocked(const std::string& relayURL, const ClientPtr& c, const Error& cause) {
  auto it = relays_.find(relayURL);
  if (it == relays_.end() || it->second.client != c) return;
  Relay& r = it->second;
  const TimePoint now = clock_.Now();
  r.client.reset();
  // A connection that held was a success: its loss starts the back-off
  // afresh, and the next send dials at once.
  if (r.connectedAt && now - *r.connectedAt >= kRelayConnectionHeld) {
    r.failures = 0;
    r.retryAt = now;
  } else {
    r.failures++;
    r.retryAt = now + retryDelay(r.failures);
  }
  r.connectedAt.reset();
  r.last = cause;
}

Result<void> Manager::startRecvLoop(const std::string& relayURL, ClientPtr c) {
  {
    std::lock_guard lk(mu_);
    if (auto it = relays_.find(relayURL); it != relays_.end() && it->second.client == c) {
      it->second.connectedAt = clock_.Now();
    }
  }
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
  try {
    task.thread = std::thread([this, relayURL, c = std::move(c), &task] {
      recvLoop(relayURL, c);
      task.finished.store(true);
    });
  } catch (const std::system_error& e) {
    tasks_.pop_back();
    return Fail(SysError(fmt::format("derp relay {}: start receive task", relayURL), "", e.code().value()));
  }
  return Ok();
}

void Manager::recvLoop(const std::string& relayURL, const ClientPtr& c) {
  for (;;) {
    auto msg = c->Recv();
    if (!msg) {
      if (!msg.error().Is(kErrClientClosed)) {
        // The connection is gone: drop the client (unless it was replaced
        // already), so that the next send to this relay connects afresh
        // once its back-off allows.
        {
          std::lock_guard lk(mu_);
          failedLocked(relayURL, c, msg.error());
        }
        c->Close();
      }
      // Counted once the back-off is set: who sees the count sees that.
      recvErrors_.fetch_add(1);
      logf_(fmt::format("derp recv {}: {}", relayURL, msg.error().Text()));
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

void Manager::Retain(const std::set<std::string>& relayURLs, const std::set<std::string>& nodeKeys) {
  std::vector<ClientPtr> dropped;
  {
    std::lock_guard lk(mu_);
    for (auto it = relays_.begin(); it != relays_.end();) {
      if (relayURLs.contains(it->first)) {
        ++it;
        continue;
      }
      if (it->second.client) dropped.push_back(std::move(it->second.client));
      it = relays_.erase(it);
    }
    std::erase_if(suppressed_, [&](const std::string& key) { return !nodeKeys.contains(key); });
  }
  // As in Close: outside mu_, since closing waits for the client's thread.
  for (auto& c : dropped) c->Close();
}

Result<void> Manager::Close() {
  std::map<std::string, Relay> relays;
  {
    std::lock_guard lk(mu_);
    relays.swap(relays_);
  }
  // Closing waits for each client's I/O thread, so it is done outside mu_;
  // their receive tasks then end with kErrClientClosed.
  for (auto& [url, r] : relays) {
    if (r.client) r.client->Close();
  }
  return Ok();
}

}  // namespace holvane::derp
