// The stand-in control plane's signalling websocket: GET /api/signal/{id}.
#include <boost/asio/buffer.hpp>
#include <condition_variable>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "testsupport/control_plane.h"
#include "testsupport/upgraded_connection.h"
#include "testsupport/websocket_session.h"

namespace holvane::testsupport {

using nlohmann::ordered_json;

// Lives on the server's I/O thread, except for the log, which tests read
// under mu.
struct ControlPlane::Signalling {
  // One accepted connection. openSignal() adds it before the upgrade is answered, opened() marks
  // it open and closed() removes it; until it is open, newest() and the join messages pass it
  // over.
  struct Conn {
    uint64_t id;
    std::string network;
    std::string pk;
    std::shared_ptr<WebSocketSession> session;
    bool open = false;  // the upgrade was answered
  };

  // Guards log, sink and nextConn, but not conns. It is separate from the control plane's own mu_.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<SignalEvent> log;
  std::function<void(const SignalEvent&)> sink;
  uint64_t nextConn = 1;
  std::vector<Conn> conns;  // in order of arrival; I/O thread only

  uint64_t newConn() {
    std::lock_guard lk(mu);
    return nextConn++;
  }

  // The sink is copied under the lock and called after it is released, so a sink may itself call
  // SignalLog() or OnSignalEvent() without deadlock. Waiters are woken first and may see the event
  // before the sink does.
  void record(const SignalEvent& e) {
    std::function<void(const SignalEvent&)> s;
    {
      std::lock_guard lk(mu);
      log.push_back(e);
      s = sink;
    }
    changed.notify_all();
    if (s) s(e);
  }

  // The session handlers carry an id instead of a pointer because conns moves its elements when it
  // grows or erases. Null means the connection has already been removed.
  Conn* find(uint64_t id) {
    for (auto& c : conns) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }

  // The newest open connection of `pk` in `network`.
  Conn* newest(const std::string& network, const std::string& pk) {
    // Searches from the back, so a key that connected again is reached on its later connection.
    // With connections 1 and 4 of one key this gives 4, or 1 while 4 is not open yet.
    for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
      if (it->open && it->network == network && it->pk == pk) return &*it;
    }
    return nullptr;
  }

  // The newline is part of what is sent and of the text the log keeps, so a comparison with a
  // logged text has to include it.
  static std::string line(const ordered_json& msg) { return EncodeJson(msg).value() + "\n"; }

  static SignalEvent event(const char* kind, const Conn& c) {
    SignalEvent e;
    e.event = kind;
    e.conn = c.id;
    e.network = c.network;
    e.pk = c.pk;
    return e;
  }

  void opened(uint64_t id, const std::string& token) {
    Conn* c = find(id);
    if (c == nullptr) return;
    // Set before the event is recorded, so a sink that reacts to "open" already finds the
    // connection through newest().
    c->open = true;
    SignalEvent e = event("open", *c);
    e.token = token;
    record(e);
    // The newcomer hears who is there; those there hear who came.
    ordered_json peers = ordered_json::array();
    for (auto& other : conns) {
      // A second connection of the same key is not announced to the first, nor the first to it.
      if (!other.open || other.id == id || other.network != c->network || other.pk == c->pk) continue;
      // Keys are listed once, but each connection gets its own "join". If A has connections 1 and
      // 2 and B arrives, B is told of A once, while 1 and 2 both hear of B.
      if (std::find(peers.begin(), peers.end(), other.pk) == peers.end()) peers.push_back(other.pk);
      other.session->Send(line(ordered_json{{"type", "join"}, {"peers", ordered_json::array({c->pk})}}));
    }
    if (!peers.empty()) c->session->Send(line(ordered_json{{"type", "paired"}, {"peers", peers}}));
  }

  void message(uint64_t id, const std::string& text) {
    Conn* c = find(id);
    if (c == nullptr) return;
    SignalEvent e = event("message", *c);
    e.received = text;
    auto msg = ParseOrderedJson(text);
    if (msg && msg->is_object()) {
      // Members in the order the real server writes them, "from" always
      // the sender's key whatever the sender put there.
      ordered_json out;
      out["type"] = msg->value("type", ordered_json(""));
      out["from"] = c->pk;
      for (const char* key : {"to", "payload", "peers"}) {
        if (msg->contains(key)) out[key] = (*msg)[key];
      }
      // The remaining members follow in the order sent. The contains() test keeps the sender's own
      // "from" from replacing the key set above.
      for (const auto& [key, value] : msg->items()) {
        if (!out.contains(key)) out[key] = value;
      }
      // A type or addressee that is not a string is passed on unchanged but logged as empty.
      e.type = out["type"].is_string() ? out["type"].get<std::string>() : "";
      e.to = out.contains("to") && out["to"].is_string() ? out["to"].get<std::string>() : "";
      e.text = line(out);
      // Only the sender's network is searched. Without an open connection of the addressee the
      // message is not queued; the log still keeps its text, with delivered false.
      if (Conn* to = newest(c->network, e.to)) {
        to->session->Send(e.text);
        e.delivered = true;
      }
    }
    record(e);
  }

  void closed(uint64_t id, int code, const std::string& reason) {
    Conn* c = find(id);
    // The event is built before the erase below, which invalidates c. A close can also arrive
    // after the destructor has emptied conns; it is then logged with its number but no network or
    // key.
    SignalEvent e = c != nullptr ? event("close", *c) : event("close", Conn{id, "", "", nullptr});
    e.code = code;
    e.reason = reason;
    // Removed before the event is recorded, so whoever sees "close" no longer finds this
    // connection.
    std::erase_if(conns, [id](const Conn& c) { return c.id == id; });
    record(e);
  }
};

std::shared_ptr<ControlPlane::Signalling> ControlPlane::newSignalling() { return std::make_shared<Signalling>(); }

// Writes just the members that apply to the kind of event: an "open" has a token but no status,
// code or text.
ordered_json ControlPlane::SignalEvent::ToJson() const {
  ordered_json j = {{"event", event}, {"conn", conn}, {"network", network}, {"pk", pk}};
  if (event == "open" || event == "refused") j["token"] = token;
  if (event == "refused") j["status"] = status;
  if (event == "message") {
    j["received"] = received;
    j["type"] = type;
    j["to"] = to;
    j["text"] = text;
    j["delivered"] = delivered;
  }
  if (event == "close") {
    j["code"] = code;
    j["reason"] = reason;
  }
  return j;
}

ControlPlane::~ControlPlane() {
  // The connections end on the I/O thread, which owns them, and are let go
  // here: their handlers hold the state that holds them.
  server_.RunOnIoThread([sig = signal_] {
    for (auto& c : sig->conns) c.session->Drop();
    sig->conns.clear();
  });
}

void ControlPlane::openSignal(const Request& req, std::shared_ptr<UpgradedConnection> conn) {
  std::string rawID = req.params.at("id");
  std::string network = Unescape(rawID, false).value_or(rawID);
  auto query = QueryValues::Parse(req.query);
  std::string pk = query.Get("pk");
  std::string token = query.Get("token");
  // A token in the query wins even when it is empty; the header counts only when the parameter is
  // absent.
  if (!query.Has("token")) {
    std::string auth = req.Header("Authorization");
    if (auth.starts_with("Bearer ")) token = auth.substr(7);
  }

  int status = 0;
  std::string why;
  {
    // Held for the checks alone. It must be released before record(), whose sink may call back
    // into methods that lock mu_.
    std::lock_guard lk(mu_);
    auto raw = Base64Decode(pk);
    auto caller = callerOf(token);
    auto net = networks_.find(network);
    // The first failing check decides the status, so a bad key with a bad token gets 400. The key
    // must decode to exactly 32 bytes.
    if (!raw || raw->size() != 32) {
      status = 400, why = "invalid pk";
    } else if (!caller) {
      status = 401, why = "unauthorized";
    } else if (net == networks_.end()) {
      status = 404, why = "network not found";
    } else if (std::find(net->second.begin(), net->second.end(), caller->userId) == net->second.end()) {
      status = 403, why = "not a member of this network";
    }
  }
  auto sig = signal_;
  // Refused attempts take a number too, so the numbers of accepted connections can have gaps.
  uint64_t id = sig->newConn();
  if (status != 0) {
    SignalEvent e;
    e.event = "refused";
    e.conn = id;
    e.network = network;
    e.pk = pk;
    e.token = token;
    e.status = status;
    sig->record(e);
    std::string body = EncodeJson(ordered_json{{"error", why}}).value();
    // The buffer does not own its bytes, so the completion handler holds this string, and the
    // connection, until the write has ended.
    auto answer = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
        why, body.size(), body));
    conn->AsyncWrite(boost::asio::buffer(*answer),
                     [conn, answer](boost::system::error_code, size_t) { conn->Close(); });
    return;
  }
  WebSocketSession::Handlers h;
  h.onOpen = [sig, id, token] { sig->opened(id, token); };
  h.onMessage = [sig, id](const std::string& text) { sig->message(id, text); };
  h.onClose = [sig, id](int code, const std::string& reason) { sig->closed(id, code, reason); };
  auto session = WebSocketSession::Accept(req, std::move(conn), std::move(h));
  // opened() ignores an id it cannot find, so this entry has to be in place before onOpen runs.
  sig->conns.push_back({id, network, pk, std::move(session)});
}

std::vector<ControlPlane::SignalEvent> ControlPlane::SignalLog() const {
  std::lock_guard lk(signal_->mu);
  return signal_->log;
}

bool ControlPlane::WaitForSignalEvent(const std::function<bool(const SignalEvent&)>& match,
                                      std::chrono::milliseconds timeout) const {
  // The whole log is searched, so an event from before the call satisfies the wait at once; to
  // wait for a repeat, match on its conn. The matcher runs with the log's mutex held and must not
  // call SignalLog() or OnSignalEvent().
  std::unique_lock lk(signal_->mu);
  return signal_->changed.wait_for(lk, timeout,
                                   [&] { return std::any_of(signal_->log.begin(), signal_->log.end(), match); });
}

std::vector<std::string> ControlPlane::SignalClients(const std::string& network) const {
  std::vector<std::string> pks;
  // conns belongs to the I/O thread, so it is read there. The lambda fills a local by reference,
  // which relies on RunOnIoThread() returning only once it has run. A key with two open
  // connections appears twice.
  server_.RunOnIoThread([&] {
    for (const auto& c : signal_->conns) {
      if (c.open && c.network == network) pks.push_back(c.pk);
    }
  });
  return pks;
}

// True means a connection was found and given the text, not that the client received it. The log
// gets no event for it.
bool ControlPlane::SendSignalText(const std::string& network, const std::string& pk, std::string text) {
  bool found = false;
  server_.RunOnIoThread([&] {
    if (auto* c = signal_->newest(network, pk)) {
      c->session->Send(std::move(text));
      found = true;
    }
  });
  return found;
}

bool ControlPlane::CloseSignal(const std::string& network, const std::string& pk, uint16_t code,
                               const std::string& reason) {
  bool found = false;
  server_.RunOnIoThread([&] {
    if (auto* c = signal_->newest(network, pk)) {
      // The entry stays in conns until onClose reports the end, so SignalClients() may still list
      // the key just after this returns; wait for the "close" event instead.
      c->session->Close(code, reason);
      found = true;
    }
  });
  return found;
}

bool ControlPlane::DropSignal(const std::string& network, const std::string& pk) {
  bool found = false;
  server_.RunOnIoThread([&] {
    if (auto* c = signal_->newest(network, pk)) {
      c->session->Drop();
      found = true;
    }
  });
  return found;
}

// Replaces the previous sink, and an empty function turns it off. Events already logged are not
// replayed.
void ControlPlane::OnSignalEvent(std::function<void(const SignalEvent&)> sink) {
  std::lock_guard lk(signal_->mu);
  signal_->sink = std::move(sink);
}

}  // namespace holvane::testsupport
