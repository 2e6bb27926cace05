#include "testsupport/websocket_session.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "testsupport/upgraded_connection.h"

namespace holvane::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// Lets Beast's websocket stream run over an UpgradedConnection: the
// asynchronous read and write of a stream, each on the first non-empty
// buffer it is given.
class UpgradedStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit UpgradedStream(std::shared_ptr<UpgradedConnection> c) : c_(std::move(c)) {}

  executor_type get_executor() const { return c_->Executor(); }
  UpgradedConnection& Connection() const { return *c_; }

  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return initiate<asio::mutable_buffer>(
        buffers, std::forward<Handler>(handler),
        [](UpgradedConnection& c, asio::mutable_buffer b, auto done) { c.AsyncReadSome(b, std::move(done)); });
  }

  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return initiate<asio::const_buffer>(
        buffers, std::forward<Handler>(handler),
        [](UpgradedConnection& c, asio::const_buffer b, auto done) { c.AsyncWrite(b, std::move(done)); });
  }

 private:
  // Runs `op` on the first buffer that is not empty (an empty sequence
  // completes at once with 0 bytes), completing `handler` when it is done.
  template <typename Buffer, typename Buffers, typename Handler, typename Op>
  auto initiate(const Buffers& buffers, Handler&& handler, Op op) {
    return asio::async_initiate<Handler, void(error_code, size_t)>(
        [c = c_, op](auto h, const Buffers& bufs) {
          auto shared = std::make_shared<decltype(h)>(std::move(h));
          UpgradedConnection::Handler done = [shared](error_code ec, size_t n) { (*shared)(ec, n); };
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            Buffer b(*it);
            if (b.size() > 0) return op(*c, b, std::move(done));
          }
          asio::post(c->Executor(), [done] { done(error_code{}, 0); });
        },
        handler, buffers);
  }

  std::shared_ptr<UpgradedConnection> c_;
};

// How the websocket stream ends the connection: after a close handshake,
// and when its own timer runs out.
void beast_close_socket(UpgradedStream& s) { s.Connection().Close(); }

template <typename Handler>
void async_teardown(beast::role_type, UpgradedStream& s, Handler&& handler) {
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  s.Connection().AsyncShutdown([h] { (*h)(error_code{}); });
}

// The opening handshake may take this long; a client that sends nothing
// after its request is dropped.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

class Session : public WebSocketSession, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<UpgradedConnection> c, Handlers h)
      : conn_(c), ws_(UpgradedStream(std::move(c))), handlers_(std::move(h)) {}

  void Start(const Request& req) {
    http::request<http::empty_body> upgrade;
    upgrade.method_string(req.method);
    upgrade.target(req.target);
    upgrade.version(11);
    for (const auto& [name, value] : req.headers) upgrade.insert(name, value);
    if (!websocket::is_upgrade(upgrade)) {
      static const std::string kRefusal = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      conn_->AsyncWrite(asio::buffer(kRefusal), [c = conn_](error_code, size_t) { c->Close(); });
      return;
    }
    ws_.read_message_max(kReadLimit);
    ws_.set_option(websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
    ws_.async_accept(upgrade, [self = shared_from_this()](error_code ec) {
      if (ec) return self->finish(1006, "accept: " + ec.message());
      if (self->handlers_.onOpen) self->handlers_.onOpen();
      self->read();
    });
  }

  asio::any_io_executor Executor() override { return conn_->Executor(); }

  void Send(std::string text) override {
    if (ended_) return;
    out_.push_back(std::move(text));
    if (out_.size() == 1) writeNext();
  }

  void Close(uint16_t code, const std::string& reason) override {
    if (ended_ || closing_) return;
    closing_ = true;
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                    [self = shared_from_this()](error_code ec) {
                      // The handshake over, the peer's answer is the end.
                      if (ec) return self->finish(1006, "close: " + ec.message());
                      const auto& r = self->ws_.reason();
                      self->finish(r.code, std::string(r.reason.data(), r.reason.size()));
                    });
  }

  void Drop() override { conn_->Close(); }

 private:
  void read() {
    ws_.async_read(in_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) {
        if (ec == websocket::error::closed) {
          const auto& r = self->ws_.reason();
          return self->finish(r.code, std::string(r.reason.data(), r.reason.size()));
        }
        return self->finish(1006, ec.message());
      }
      std::string message = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      if (self->handlers_.onMessage) self->handlers_.onMessage(message);
      self->read();
    });
  }

  void writeNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(out_.front()), [self = shared_from_this()](error_code ec, size_t) {
      self->out_.pop_front();
      if (ec || self->ended_) {
        self->out_.clear();
        return;
      }
      if (!self->out_.empty()) self->writeNext();
    });
  }

  void finish(int code, const std::string& reason) {
    if (ended_) return;
    ended_ = true;
    conn_->Close();
    if (handlers_.onClose) handlers_.onClose(code, reason);
  }

  std::shared_ptr<UpgradedConnection> conn_;
  websocket::stream<UpgradedStream> ws_;
  Handlers handlers_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  bool closing_ = false;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<WebSocketSession> WebSocketSession::Accept(const Request& req, std::shared_ptr<UpgradedConnection> conn,
                                                           Handlers handlers) {
  auto s = std::make_shared<Session>(std::move(conn), std::move(handlers));
  s->Start(req);
  return s;
}

}  // namespace holvane::testsupport
