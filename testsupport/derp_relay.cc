/*
 * Accepts upgraded HTTP connections and moves framed packets between clients by node key. A
 * connection's bytes are cut into frames; the first must complete the ClientInfo handshake, and
 * later packet frames go to the destination's queue, which is drained by one write at a time.
 * Connections work on the server's I/O thread, while calls from the test's thread read the shared
 * State under its mutex or post work to that thread and wait. Each listen() makes a new server and
 * State, but the key, ports and counters carry over a restart.
 */
#include "testsupport/derp_relay.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "base/encoding.h"
#include "derp/constants.h"
#include "derp/frame.h"
#include "testsupport/upgraded_connection.h"

namespace holvane::testsupport {

namespace asio = boost::asio;
using boost::system::error_code;
using derp::ByteBuffer;
using derp::FrameType;
using derp::NodePublic;

namespace {

// A standard relay gives a new client this long to send its ClientInfo.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// The sizes are compared first because std::equal reads as much of `b` as `a` is long. The casts
// matter because tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Kept apart from State so that the totals survive Stop and Start. They are atomics because the
// I/O thread adds to them while the test's thread reads them without taking mu.
struct DerpRelay::Counters {
  std::atomic<uint64_t> forwarded{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> overflowed{0};  // of dropped: pushed out of a full queue
};

class Conn;

// Everything of one run of the relay. Connections live on the server's I/O
// thread; the maps are also read by the test's thread, under mu.
struct DerpRelay::State {
  derp::NodePrivate priv;
  NodePublic pub;
  Options options;
  std::shared_ptr<Counters> counters;

  // Guards `stopped` and the containers below. `changed` is notified after a client comes or goes
  // and after a pong, and waiters then check their own condition again. Both are mutable so that
  // const State can still be locked and waited on.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool stopped = false;
  // Wider than `clients`: it also holds connections still in the handshake and those replaced by a
  // newer one with the same key, so Stop reaches them too.
  std::set<std::shared_ptr<Conn>> all;                  // every open connection
  std::map<NodePublic, std::shared_ptr<Conn>> clients;  // the accepted one per key (newest wins)
  std::map<NodePublic, std::set<NodePublic>> gotFrom;   // source -> keys that received packets from it
  std::map<ByteBuffer, bool> pings;                     // ping data -> answered
};

// One client connection. Its pending reads, writes and timers each hold a shared_ptr to it, so it
// must be owned by a shared_ptr before Start is called. It and State refer to each other through
// `all` and `clients`; End breaks that cycle.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<DerpRelay::State> relay, std::shared_ptr<UpgradedConnection> c)
      : relay_(std::move(relay)), c_(std::move(c)), keepAlive_(c_->Executor()), handshakeTimer_(c_->Executor()) {}

  // Starts the relay protocol; `response` (the 101, or nothing for a fast
  // start) goes out before the ServerKey frame.
  void Start(const std::string& response) {
    {
      // Stop sets `stopped` and copies `all` under this same lock, so a connection arriving
      // meanwhile is either in Stop's list or sees the flag here and closes.
      std::lock_guard lk(relay_->mu);
      if (relay_->stopped) return c_->Close();
      relay_->all.insert(shared_from_this());
    }
    ByteBuffer first(response.begin(), response.end());
    derp::AppendFrame(first, FrameType::kServerKey, {derp::ServerKeyPayload(relay_->pub)});
    control_.push_back(std::move(first));
    flush();
    handshakeTimer_.expires_after(kHandshakeTimeout);
    handshakeTimer_.async_wait([self = shared_from_this()](error_code ec) {
      // Cancelling the timer reports an error here. The accepted_ test covers a timer that had
      // already expired when the handshake completed.
      if (!ec && !self->accepted_) self->End();
    });
    read();
  }

  // Queues a frame; packet frames beyond the queue depth push out the oldest.
  void Write(ByteBuffer frame, bool packet) {
    if (closed_) return;
    if (packet) {
      // Frames already taken into out_ do not count towards the depth. With a depth of 32 and a
      // client that stops reading, packet 1 goes straight to out_, packets 2 to 33 wait, and
      // packet 34 pushes out packet 2. Control frames are not limited by it.
      if (packets_.size() >= relay_->options.queueDepth) {
        packets_.pop_front();
        relay_->counters->dropped.fetch_add(1);
        relay_->counters->overflowed.fetch_add(1);
      }
      packets_.push_back(std::move(frame));
    } else {
      control_.push_back(std::move(frame));
    }
    flush();
  }

  // Closes the connection and forgets the client.
  void End() {
    // Read, write and timer handlers as well as Stop and Disconnect can all lead here, so closed_
    // is set before anything else and later calls do nothing.
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    keepAlive_.cancel(ignored);
    handshakeTimer_.cancel(ignored);
    c_->Close();
    // The peers are collected under the lock but written to after it is released, because End
    // itself takes mu and the mutex is not recursive.
    std::vector<std::shared_ptr<Conn>> tell;
    {
      std::lock_guard lk(relay_->mu);
      relay_->all.erase(shared_from_this());
      if (accepted_) {
        // If the client has reconnected with the same key, the entry belongs to the newer
        // connection. The old one then leaves it alone and nobody is told that the key is gone.
        if (auto it = relay_->clients.find(key_); it != relay_->clients.end() && it->second.get() == this) {
          relay_->clients.erase(it);
          // Those that got packets from this key hear that it is gone.
          for (const auto& dst : relay_->gotFrom[key_]) {
            if (auto d = relay_->clients.find(dst); d != relay_->clients.end()) tell.push_back(d->second);
          }
          relay_->gotFrom.erase(key_);
        }
      }
    }
    relay_->changed.notify_all();
    for (auto& t : tell) {
      ByteBuffer gone;
      uint8_t reason = 0;  // disconnected
      derp::AppendFrame(gone, FrameType::kPeerGone, {key_, std::span<const uint8_t>(&reason, 1)});
      t->Write(std::move(gone), false);
    }
  }

  void Ping(ByteBuffer data) {
    ByteBuffer f;
    derp::AppendFrame(f, FrameType::kPing, {data});
    Write(std::move(f), false);
  }

  asio::any_io_executor Executor() { return c_->Executor(); }

 private:
  void read() {
    // Resizing may move the buffer, which is possible only because no read is pending here: read()
    // is called once from Start and then from onBytes, after the previous read has finished.
    if (buf_.size() - used_ < derp::kReadChunk) buf_.resize(used_ + derp::kReadChunk);
    c_->AsyncReadSome(asio::buffer(buf_.data() + used_, buf_.size() - used_),
                      [self = shared_from_this()](error_code ec, size_t n) {
                        if (ec || self->closed_) return self->End();
                        self->used_ += n;
                        self->onBytes();
                      });
  }

  // Handles each complete frame in the buffer, then moves the unfinished rest to the front. With
  // 100 bytes holding frames of 40 and 50, off ends at 90, the last 10 bytes move down and used_
  // becomes 10. The move waits until the loop is over because frames are views into buf_.
  void onBytes() {
    size_t off = 0;
    for (;;) {
      // An error ends the connection, while an empty result means the frame is not complete yet.
      // The size limit is chosen anew on each pass, so a frame arriving right behind ClientInfo
      // already gets the limit for accepted clients.
      auto frame = derp::ParseFrame(std::span<const uint8_t>(buf_.data() + off, used_ - off),
                                    accepted_ ? derp::kMaxFrameSize : derp::kClientInfoMaxSize);
      if (!frame) return End();
      if (!*frame) break;
      if (!handle(**frame)) return End();
      off += (*frame)->size();
      if (closed_) return;
    }
    std::copy(buf_.begin() + static_cast<long>(off), buf_.begin() + static_cast<long>(used_), buf_.begin());
    used_ -= off;
    read();
  }

  // False closes the connection.
  bool handle(const derp::FrameView& f) {
    auto p = f.payload;
    if (!accepted_) {
      // Until the client is accepted, nothing but ClientInfo is allowed. It carries the client's
      // public key in the clear, followed by a box that must open with that key and the relay's
      // private one. The content only has to be a JSON object; its members are not used.
      if (f.type != FrameType::kClientInfo || p.size() < derp::kClientInfoMinSize) return false;
      NodePublic key = derp::KeyAt(p);
      auto info = derp::OpenBox(p.subspan(derp::kKeySize), key, relay_->priv);
      if (!info) return false;
      auto json = nlohmann::json::parse(info->begin(), info->end(), nullptr, false);
      if (json.is_discarded() || !json.is_object()) return false;
      key_ = key;
      accepted_ = true;
      error_code ignored;
      handshakeTimer_.cancel(ignored);
      {
        std::lock_guard lk(relay_->mu);
        // Stop may have come after Start registered this connection. Returning false makes onBytes
        // call End.
        if (relay_->stopped) return false;
        relay_->clients[key_] = shared_from_this();
      }
      relay_->changed.notify_all();
      auto sealed = derp::SealBox(derp::AsBytes(R"({"version":2})"), key_, relay_->priv);
      if (!sealed) return false;
      ByteBuffer serverInfo;
      derp::AppendFrame(serverInfo, FrameType::kServerInfo, {*sealed});
      Write(std::move(serverInfo), false);
      keepAliveLoop();
      return true;
    }
    switch (f.type) {
      case FrameType::kSendPacket: {
        // The minimum is tested first, as the unsigned subtraction would otherwise wrap round for
        // a short payload.
        if (p.size() < derp::kKeySize || p.size() - derp::kKeySize > derp::kMaxPacketSize) return false;
        NodePublic dst = derp::KeyAt(p);
        std::shared_ptr<Conn> to;
        {
          std::lock_guard lk(relay_->mu);
          if (auto it = relay_->clients.find(dst); it != relay_->clients.end()) {
            to = it->second;
            // Recorded from sender to receiver, so that when this client leaves, End knows who has
            // to hear of it.
            relay_->gotFrom[key_].insert(dst);
          }
        }
        if (!to) {
          // An unknown destination costs only the packet; the sender stays connected.
          relay_->counters->dropped.fetch_add(1);
          return true;
        }
        ByteBuffer frame;
        derp::AppendFrame(frame, FrameType::kRecvPacket, {key_, p.subspan(derp::kKeySize)});
        // Counted when queued, not when delivered: a packet later pushed out of the queue is in
        // both the forwarded and the dropped count.
        relay_->counters->forwarded.fetch_add(1);
        to->Write(std::move(frame), true);
        return true;
      }
      case FrameType::kPing: {
        if (p.size() < derp::kPingSize || p.size() > derp::kPingMaxSize) return false;
        ByteBuffer pong;
        // The pong returns only the first kPingSize bytes, even when the ping was longer.
        derp::AppendFrame(pong, FrameType::kPong, {p.first(derp::kPingSize)});
        Write(std::move(pong), false);
        return true;
      }
      case FrameType::kPong: {
        {
          std::lock_guard lk(relay_->mu);
          // The whole payload must match a ping still being waited for; any other pong is ignored.
          if (auto it = relay_->pings.find(ByteBuffer(p.begin(), p.end())); it != relay_->pings.end())
            it->second = true;
        }
        relay_->changed.notify_all();
        return true;
      }
      case FrameType::kNotePreferred:
        return p.size() == 1;
      default:
        return true;  // read and ignored
    }
  }

  // Each expiry arms the next one, so the first frame goes out one full interval after acceptance.
  // Cancelling the timer in End breaks the chain.
  void keepAliveLoop() {
    keepAlive_.expires_after(relay_->options.keepAlive);
    keepAlive_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      ByteBuffer f;
      derp::AppendFrame(f, FrameType::kKeepAlive, {});
      self->Write(std::move(f), false);
      self->keepAliveLoop();
    });
  }

  // One write at a time, of everything queued: control frames first.
  void flush() {
    // out_ must stay unchanged until the write completes, which writing_ ensures. Frames that
    // arrive meanwhile gather in the queues, and the completion handler calls flush again to send
    // them.
    if (writing_ || closed_ || (control_.empty() && packets_.empty())) return;
    out_.clear();
    for (auto* q : {&control_, &packets_}) {
      for (auto& f : *q) out_.insert(out_.end(), f.begin(), f.end());
      q->clear();
    }
    writing_ = true;
    c_->AsyncWrite(asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->End();
      self->flush();
    });
  }

  std::shared_ptr<DerpRelay::State> relay_;
  std::shared_ptr<UpgradedConnection> c_;
  asio::steady_timer keepAlive_;
  asio::steady_timer handshakeTimer_;
  ByteBuffer buf_;
  size_t used_ = 0;
  bool accepted_ = false;
  bool closed_ = false;
  NodePublic key_{};
  std::deque<ByteBuffer> control_;
  std::deque<ByteBuffer> packets_;
  ByteBuffer out_;
  bool writing_ = false;
};

namespace {

void onUpgrade(const std::shared_ptr<DerpRelay::State>& relay, const Request& req,
               std::shared_ptr<UpgradedConnection> c) {
  std::string upgrade = req.Header("Upgrade");
  if (!equalFold(upgrade, "derp") && !equalFold(upgrade, "websocket")) {
    // Static because the buffer must outlive the asynchronous write. The connection is closed in
    // the completion handler, once the refusal has been written.
    static const std::string kRefusal =
        "HTTP/1.1 426 Upgrade Required\r\nContent-Type: text/plain\r\nContent-Length: 32\r\nConnection: close\r\n\r\n"
        "DERP requires connection upgrade";
    c->AsyncWrite(asio::buffer(kRefusal), [c](error_code, size_t) { c->Close(); });
    return;
  }
  std::string response;
  // A client asking for a fast start gets no HTTP response, so the ServerKey frame is the first
  // thing it receives.
  if (req.Header("Derp-Fast-Start") != "1") {
    response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\nDerp-Version: 2\r\n"
        "Derp-Public-Key: " +
        HexEncode(relay->pub) + "\r\n\r\n";
  }
  std::make_shared<Conn>(relay, std::move(c))->Start(response);
}

// Runs `fn` on each connection, on their I/O thread, and waits for it. The
// references are let go there too: a connection must end its days on the
// I/O thread, which owns its stream.
void onIoThread(std::vector<std::shared_ptr<Conn>> conns, const std::function<void(Conn&)>& fn) {
  // Must not be called on the I/O thread itself, which would then wait for work only it can run.
  // Waiting is also what keeps the captured references to `done` and `fn` valid.
  if (conns.empty()) return;
  auto ex = conns.front()->Executor();
  std::promise<void> done;
  asio::post(ex, [&done, &fn, conns = std::move(conns)]() mutable {
    for (auto& c : conns) fn(*c);
    conns.clear();
    done.set_value();
  });
  done.get_future().wait();
}

void onIoThread(std::shared_ptr<Conn> c, const std::function<void(Conn&)>& fn) {
  std::vector<std::shared_ptr<Conn>> one;
  one.push_back(std::move(c));  // moved, not copied: no reference stays here
  onIoThread(std::move(one), fn);
}

}  // namespace

DerpRelay::DerpRelay() : DerpRelay(Options{}) {}

// The key pair is made here and not in listen(), so a restarted relay keeps its identity.
DerpRelay::DerpRelay(Options options) : options_(std::move(options)), counters_(std::make_shared<Counters>()) {
  auto priv = derp::GenerateNodeKey();
  if (!priv) throw std::runtime_error(priv.error().Text());
  priv_ = *priv;
  pub_ = derp::PublicOf(priv_);
  listen();
}

DerpRelay::~DerpRelay() { Stop(); }

void DerpRelay::listen() {
  HttpServer::Options so = options_.server;
  if (so.tls && !so.identity) {
    auto hosts = kLoopbackHosts;
    if (std::find(hosts.begin(), hosts.end(), so.address) == hosts.end()) hosts.push_back(so.address);
    so.identity = TestCA::Shared().Issue(hosts);
  }
  // With ports = 3 and no extra ports given, two zeros are added, and the server picks those
  // ports. On a restart the list already holds the two real numbers, so it is left as it is.
  if (so.extraPorts.size() + 1 < options_.ports) so.extraPorts.resize(options_.ports - 1, 0);
  server_ = std::make_unique<HttpServer>(so);
  url_ = server_->URL() + "/derp";
  // A restart listens there again.
  const std::vector<uint16_t>& ports = server_->Ports();
  options_.server.port = ports.front();
  options_.server.extraPorts.assign(ports.begin() + 1, ports.end());
  // A new run needs a new State because `stopped` is never reset. Connections of an earlier run
  // keep the old one alive through their own pointer.
  state_ = std::make_shared<State>();
  state_->priv = priv_;
  state_->pub = pub_;
  state_->options = options_;
  state_->counters = counters_;
  server_->HandleUpgrade("GET", "/derp", [state = state_](const Request& req, std::shared_ptr<UpgradedConnection> c) {
    onUpgrade(state, req, std::move(c));
  });
}

std::string DerpRelay::URL() const { return url_; }

uint16_t DerpRelay::Port() const { return options_.server.port; }

std::vector<std::string> DerpRelay::URLs() const {
  std::vector<std::string> urls = {url_};
  const std::string base = url_.substr(0, url_.rfind(':') + 1);
  for (uint16_t port : options_.server.extraPorts) urls.push_back(base + std::to_string(port) + "/derp");
  return urls;
}

derp::NodePublic DerpRelay::PublicKey() const { return pub_; }

void DerpRelay::Stop() {
  if (!server_) return;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(state_->mu);
    state_->stopped = true;
    conns.assign(state_->all.begin(), state_->all.end());
  }
  state_->changed.notify_all();
  // Connections end on the I/O thread before the server goes away.
  onIoThread(std::move(conns), [](Conn& c) { c.End(); });
  // state_ stays behind, so Clients() and the waiting calls still work while the relay is stopped.
  server_.reset();
}

void DerpRelay::Start() {
  if (server_) return;
  listen();
}

std::vector<std::string> DerpRelay::Clients() const {
  std::lock_guard lk(state_->mu);
  std::vector<std::string> keys;
  for (const auto& [k, c] : state_->clients) keys.push_back(derp::NodeKeyText(k));
  return keys;
}

// A malformed key gives false at once, without waiting. True means that the client's ClientInfo
// was accepted, though the ServerInfo answer may still be on its way.
bool DerpRelay::WaitForClient(const std::string& nodeKey, std::chrono::milliseconds timeout) const {
  auto key = derp::ParseNodeKeyText(nodeKey);
  if (!key) return false;
  std::unique_lock lk(state_->mu);
  return state_->changed.wait_for(lk, timeout, [&] { return state_->clients.count(*key) != 0; });
}

void DerpRelay::Disconnect(const std::string& nodeKey) {
  auto key = derp::ParseNodeKeyText(nodeKey);
  if (!key) return;
  // Only the pointer is taken under the lock. End needs mu on the I/O thread, so waiting for it
  // with mu held would deadlock.
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(state_->mu);
    if (auto it = state_->clients.find(*key); it != state_->clients.end()) c = it->second;
  }
  if (c) onIoThread(std::move(c), [](Conn& conn) { conn.End(); });
}

bool DerpRelay::Ping(const std::string& nodeKey, std::chrono::milliseconds timeout) {
  auto key = derp::ParseNodeKeyText(nodeKey);
  if (!key) return false;
  ByteBuffer data(derp::kPingSize);
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(state_->mu);
    if (auto it = state_->clients.find(*key); it != state_->clients.end()) c = it->second;
    // Registered before the ping is sent, so that even an immediate pong finds its entry. The
    // random bytes are the map key and tell concurrent pings apart.
    state_->pings[data] = false;
  }
  if (!c) return false;
  onIoThread(std::move(c), [&data](Conn& conn) { conn.Ping(data); });
  std::unique_lock lk(state_->mu);
  bool answered = state_->changed.wait_for(lk, timeout, [&] { return state_->pings[data]; });
  // Once the entry is gone, a pong that comes after the timeout matches nothing.
  state_->pings.erase(data);
  return answered;
}

// The three totals run from the relay's construction and can be read while it is stopped.
uint64_t DerpRelay::Forwarded() const { return counters_->forwarded.load(); }
uint64_t DerpRelay::Dropped() const { return counters_->dropped.load(); }
uint64_t DerpRelay::Overflowed() const { return counters_->overflowed.load(); }

}  // namespace holvane::testsupport
