// The control client's signalling channel.
#include <cstdio>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text_forms.h"
#include "control/client.h"
#include "control/constants.h"
#include "logging/redact.h"

namespace holvane::control {

// Keeps a WebSocket to the signal server open for one room, sends messages to peers over it and
// hands received ones to the installed handler. Run dials through connect, which stores the
// connection in ws_ and starts a thread in Reader::Loop; when that loop ends, onClose wakes Run to
// dial again. Sends use whatever connection ws_ holds at that moment. The read thread works on the
// shared Reader and its own copies, not on the Client, so it can outlive the Client.
const Error kErrNotConnected = Error::Named("not connected to signal server");

Result<URL> SignalURL(std::string_view controlURL, std::string_view roomID, std::string_view publicKey,
                      std::string_view token) {
  auto u = ParseURL(controlURL);
  if (!u) return Fail("parse control URL", u.error());
  if (u->scheme == "http") {
    u->scheme = "ws";
  } else if (u->scheme == "https") {
    u->scheme = "wss";
  } else {
    u->scheme.clear();
  }
  u->path = std::string(kSignalPath) + PathEscape(roomID);
  u->fragment.clear();
  auto query = QueryValues::Parse(u->rawQuery);
  query.Set("pk", std::string(publicKey));
  if (!token.empty()) query.Set("token", std::string(token));
  u->rawQuery = query.Encode();
  return u;
}

// Takes effect with the next message, since Loop asks for the handler each time; a call of the
// previous handler may still be running when this returns.
void Client::SetSignalHandler(SignalHandler handler) {
  std::unique_lock lk(reader_->signalMu);
  reader_->onSignal = std::move(handler);
}

// Returns a copy so that the lock is free while the handler runs; a handler can therefore call
// SetSignalHandler itself without a deadlock.
SignalHandler Client::Reader::handler() const {
  std::shared_lock lk(signalMu);
  return onSignal;
}

void Client::Reader::Print(const std::string& line) const {
  if (print) return print(line);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Dials once and does not reconnect; that is Run's part. If the dial fails, onClose is not called.
Result<void> Client::Connect(const Context& ctx, std::string_view roomID, std::function<void()> onClose) {
  auto conn = connect(ctx, roomID, std::move(onClose));
  if (!conn) return Fail(conn.error());
  return Ok();
}

Result<std::shared_ptr<WebSocket>> Client::connect(const Context& ctx, std::string_view roomID,
                                                   std::function<void()> onClose) {
  // Read once, so that the URL and the Authorization header carry the same token even if it
  // changes meanwhile.
  std::string tok = token();
  auto url = SignalURL(controlURL_, roomID, publicKey_, tok);
  if (!url) return Fail(url.error());
  auto conn = WebSocket::Dial(ctx, *url, {{"Authorization", "Bearer " + tok}}, kMaxSignalMessage);
  if (!conn) return Fail("signal WS dial", conn.error());
  {
    std::unique_lock lk(wsMu_);
    ws_ = *conn;
  }
  std::lock_guard lk(tasksMu_);
  // Tasks of connections that have ended are let go here.
  std::erase_if(tasks_, [](const std::unique_ptr<ReadTask>& t) {
    // The flag is the thread's last action, so this join hardly waits. It cannot be left out:
    // destroying a std::thread that is still joinable ends the process.
    if (!t->finished->load()) return false;
    t->thread.join();
    return true;
  });
  auto task = std::make_unique<ReadTask>();
  task->conn = *conn;
  task->thread =
      std::thread([reader = reader_, ctx, conn = *conn, onClose = std::move(onClose), finished = task->finished] {
        reader->Loop(ctx, conn, onClose);
        finished->store(true);
      });
  tasks_.push_back(std::move(task));
  return conn;
}

// Ends at the first failed read or undecodable message, and calls onClose on either way out. The
// text "null" is no failure: it reaches the handler as a message with an empty Type.
void Client::Reader::Loop(const Context& ctx, const std::shared_ptr<WebSocket>& conn,
                          const std::function<void()>& onClose) const {
  for (;;) {
    auto text = conn->Read(ctx);
    std::optional<Error> failure;
    SignalMessage msg;
    if (!text) {
      failure = text.error();
    } else {
      // The whole message must be one JSON value (the line feed after it
      // is white space).
      auto decoded = [&]() -> Result<SignalMessage> {
        auto value = ParseOrderedJson(*text);
        if (!value) return Fail(value.error());
        return FromJsonValue<SignalMessage>(*value);
      }();
      if (decoded) {
        msg = std::move(*decoded);
      } else {
        failure = Error::Wrap("decode signal message", decoded.error());
        conn->Close(kCloseInvalidPayload, kCloseInvalidPayloadReason);
      }
    }
    if (failure) {
      if (ctx.Done()) {
        // Cancelled: end the connection properly; nothing to report.
        conn->Close(kCloseNormal, kCloseNormalReason);
      } else {
        Print("[control] read error: " + logging::Redact(failure->Text()) + "\n");
      }
      break;
    }
    if (auto fn = handler()) fn(msg);
  }
  if (onClose) onClose();
}

void Client::Run(const Context& ctx, std::string_view roomID) {
  Duration backoff = kInitialBackoff;
  while (!ctx.Done()) {
    // A child of ctx, so the wait below ends both when onClose raises it and when ctx itself ends;
    // the check of ctx after it tells the two apart.
    auto [closedCtx, raiseClosed] = WithCancel(ctx);
    CancelOnExit release(raiseClosed);
    auto conn = connect(ctx, roomID, [raise = raiseClosed] { raise(); });
    if (!conn) {
      if (ctx.Done()) return;  // ended while dialling: nothing failed
      reader_->Print(fmt::format("[control] connect failed: {} (retry in {})\n", logging::Redact(conn.error().Text()),
                                 FormatDuration(backoff)));
      if (!options_.clock->Sleep(ctx, backoff)) return;
      // Repeated failures wait 1, 2, 4, 8, 16 and 32 s, then 64 cut to 60 s.
      backoff = std::min<Duration>(backoff * 2, kMaxBackoff);
      continue;
    }
    closedCtx.Wait();  // the connection closed, or ctx ended
    if (ctx.Done()) {
      closeOwn(*conn);
      return;
    }
    reader_->Print("[control] disconnected, reconnecting in " + FormatDuration(kReconnectDelay) + "\n");
    if (!options_.clock->Sleep(ctx, kReconnectDelay)) return;
    backoff = 2 * kInitialBackoff;
  }
}

// Clears ws_ only while it still holds this connection, as a later connect may have stored a newer
// one that must stay usable.
void Client::closeOwn(const std::shared_ptr<WebSocket>& conn) {
  {
    std::unique_lock lk(wsMu_);
    if (ws_ == conn) ws_.reset();
  }
  // Done after wsMu_ is released, since the close handshake can take up to kCloseTimeout and sends
  // need that lock.
  conn->Close(kCloseNormal, kCloseNormalReason);
}

// Emptying ws_ first makes later sends fail with kErrNotConnected and a second Close succeed at
// once. It does not stop Run, which dials again unless its ctx has ended.
Result<void> Client::Close() {
  std::shared_ptr<WebSocket> conn;
  {
    std::unique_lock lk(wsMu_);
    conn.swap(ws_);
  }
  if (!conn) return Ok();
  return conn->Close(kCloseNormal, kCloseNormalReason);
}

Result<void> Client::SendSignal(const Context& ctx, const SignalMessage& msg) {
  std::shared_ptr<WebSocket> conn;
  {
    std::shared_lock lk(wsMu_);
    // The copy keeps the connection object alive during the write, even if Close or a new dial
    // replaces ws_.
    conn = ws_;
  }
  if (!conn) return Fail(kErrNotConnected);
  auto text = ToJsonText(msg);
  if (!text) return Fail(text.error());
  return conn->Write(ctx, *text + "\n");
}

Result<void> Client::sendPayload(const Context& ctx, std::string_view type, const std::string& peerKey,
                                 nlohmann::ordered_json payload) {
  SignalMessage msg;
  msg.Type = std::string(type);
  msg.To = peerKey;
  msg.Payload = std::move(payload);
  return SendSignal(ctx, msg);
}

Result<void> Client::InitiateHolePunch(const Context& ctx, const std::string& peerKey, const ICEOffer& offer) {
  return sendPayload(ctx, kSignalOffer, peerKey, ToJsonValue(offer));
}

Result<void> Client::SendICEAnswer(const Context& ctx, const std::string& peerKey, const ICEOffer& answer) {
  return sendPayload(ctx, kSignalAnswer, peerKey, ToJsonValue(answer));
}

// Wraps the bare list in a record, so the payload is an object with one "candidates" member.
Result<void> Client::SendICECandidate(const Context& ctx, const std::string& peerKey,
                                      const std::vector<std::string>& candidates) {
  return sendPayload(ctx, kSignalCandidate, peerKey, ToJsonValue(ICECandidates{candidates}));
}

// Run must have returned before this, as it uses the client's members. The tasks are swapped out
// so that no join happens under tasksMu_.
Client::~Client() {
  std::vector<std::unique_ptr<ReadTask>> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    // Closing makes a read that is still waiting return, without which the join below could wait
    // for good.
    if (!t->finished->load()) t->conn->Close(kCloseNormal, kCloseNormalReason);
    // A thread cannot wait for itself; this one shares all it still uses.
    if (t->thread.get_id() == std::this_thread::get_id()) {
      t->thread.detach();
    } else {
      t->thread.join();
    }
  }
}

}  // namespace holvane::control
