#include "control/websocket.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/netaddr.h"
#include "control/constants.h"
#include "tlsclient/io_error.h"
#include "tlsclient/resolve.h"
#include "tlsclient/trust.h"

namespace holvane::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The end of an operation on the I/O thread, waited for by a caller's
// thread. Shared, since a caller whose context ends stops waiting before
// the operation is over.
template <typename T>
class Completion {
 public:
  void Set(Result<T> r) {
    {
      std::lock_guard lk(mu_);
      if (result_) return;
      result_ = std::move(r);
    }
    cv_.notify_all();
  }

  // The result, or nothing when `ctx` (if given) ended first.
  static std::optional<Result<T>> Wait(const std::shared_ptr<Completion>& c, const Context* ctx) {
    DoneRegistration reg;
    if (ctx != nullptr) {
      reg = ctx->OnDone([c] {
        {
          std::lock_guard lk(c->mu_);
          c->woken_ = true;
        }
        c->cv_.notify_all();
      });
    }
    std::unique_lock lk(c->mu_);
    c->cv_.wait(lk, [&] { return c->result_ || c->woken_; });
    if (c->result_) return *c->result_;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<T>> result_;
  bool woken_ = false;
};

// Where a URL leads: host and port to dial, the Host header and target.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  bool hostIsIP = false;
  std::string port;
  std::string hostHeader;  // host[:port] as in the URL
  std::string target;      // path and query
};

Result<Target> targetOf(const URL& url) {
  Target t;
  if (url.scheme == "wss") {
    t.tls = true;
  } else if (url.scheme != "ws") {
    return Fail(Error("malformed ws or wss URL"));
  }
  if (url.host.empty()) return Fail(Error("malformed ws or wss URL"));
  t.host = url.host;
  t.hostIsIP = IsIpLiteral(url.host);
  t.port = url.port.empty() ? (t.tls ? "443" : "80") : url.port;
  t.hostHeader = url.Authority();
  t.target = url.path.empty() ? "/" : url.path;
  if (!url.rawQuery.empty()) t.target += "?" + url.rawQuery;
  return t;
}

Error ioError(std::string_view op, const error_code& ec) { return tlsclient::IoError(op, ec, "server"); }

// A failed read in our words; a close frame from the server names its
// status even when the end of the connection after it went wrong.
Error readError(const error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed || reason.code != websocket::close_code::none) {
    return Errorf("read: connection closed by server with status {} \"{}\"", reason.code,
                  std::string(reason.reason.data(), reason.reason.size()));
  }
  return ioError("read", ec);
}

// The end of the stream after a close handshake: a server may cut the
// connection without its own TLS close notice.
bool cleanEnd(const error_code& ec) { return !ec || ec == asio::error::eof || ec == ssl::error::stream_truncated; }

template <typename Next>
class Conn : public WebSocket {
 public:
  template <typename... Args>
  explicit Conn(Target target, std::unique_ptr<ssl::context> tls, Args&&... next)
      : target_(std::move(target)), tls_(std::move(tls)), ws_(io_, std::forward<Args>(next)...) {
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Conn() override {
    asio::post(io_, [this] {
      dropTransport();
      work_.reset();
    });
    thread_.join();
  }

  Result<void> Dial(const Context& ctx, const HeaderList& headers, size_t readLimit) {
    headers_ = headers;
    readLimit_ = readLimit;
    auto done = std::make_shared<Completion<void>>();
    asio::post(io_, [this, done] { resolve(done); });
    if (auto r = Completion<void>::Wait(done, &ctx)) return *r;
    // The context ended first: stop at the step under way and wait for it.
    asio::post(io_, [this] { dropTransport(); });
    Completion<void>::Wait(done, nullptr);
    return Fail(ctx.Err().value_or(kErrCanceled));
  }

  Result<std::string> Read(const Context& ctx) override {
    {
      std::lock_guard lk(mu_);
      if (readAbandoned_) return Fail(Error("read: an earlier read was abandoned"));
    }
    auto done = std::make_shared<Completion<std::string>>();
    asio::post(io_, [this, done] { readSome(done); });
    if (auto r = Completion<std::string>::Wait(done, &ctx)) return *r;
    std::lock_guard lk(mu_);
    readAbandoned_ = true;
    return Fail(ctx.Err().value_or(kErrCanceled));
  }

  Result<void> Write(const Context& ctx, std::string message) override {
    auto done = std::make_shared<Completion<void>>();
    asio::post(io_, [this, done, message = std::move(message)]() mutable {
      writes_.push_back({std::move(message), done});
      if (writes_.size() == 1) writeNext();
    });
    if (auto r = Completion<void>::Wait(done, &ctx)) return *r;
    return Fail(ctx.Err().value_or(kErrCanceled));
  }

  Result<void> Close(uint16_t code, std::string_view reason) override {
    return *Completion<void>::Wait(beginClose(code, reason), nullptr);
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Next, tcp::socket>;

  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  void dropTransport() {
    error_code ignored;
    resolver_.cancel();
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  // ---- Dialling, on the I/O thread. ----

  void resolve(std::shared_ptr<Completion<void>> done) {
    tlsclient::Resolve(resolver_, target_.host, target_.port, target_.hostIsIP,
                       [this, done](const error_code& ec, const tcp::resolver::results_type& results) {
                         if (ec) return done->Set(Fail(ioError("resolve " + target_.host, ec)));
                         connect(done, results);
                       });
  }

  void connect(std::shared_ptr<Completion<void>> done, const tcp::resolver::results_type& results) {
    asio::async_connect(socket(), results, [this, done](error_code ec, const tcp::endpoint&) {
      if (ec) return done->Set(Fail(ioError("dial " + target_.host + ":" + target_.port, ec)));
      error_code ignored;
      socket().set_option(tcp::no_delay(true), ignored);
      if constexpr (kTLS) {
        SSL* s = ws_.next_layer().native_handle();
        tlsclient::ExpectServer(s, target_.host, target_.hostIsIP);
        ws_.next_layer().async_handshake(ssl::stream_base::client, [this, done, s](error_code ec) {
          if (ec) return done->Set(Fail(tlsclient::HandshakeError(s, "tls handshake", ec, "server")));
          upgrade(done);
        });
      } else {
        upgrade(done);
      }
    });
  }

  void upgrade(std::shared_ptr<Completion<void>> done) {
    ws_.set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // No limit on the opening handshake but the caller's context; no idle
    // limit and no pings of our own.
    ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // The message limit is kept by readSome, which closes properly when it
    // is passed (left to the stream, a TLS connection would report how its
    // end went after the close instead of the reason).
    ws_.read_message_max(0);
    ws_.async_handshake(upgradeResponse_, target_.hostHeader, target_.target, [this, done](error_code ec) {
      if (ec == websocket::error::upgrade_declined) {
        return done->Set(Failf("websocket handshake: server answered HTTP {} {}", upgradeResponse_.result_int(),
                               std::string(upgradeResponse_.reason())));
      }
      if (ec) return done->Set(Fail(ioError("websocket handshake", ec)));
      // From now on only the close handshake has a limit.
      ws_.set_option(websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
      done->Set(Ok());
    });
  }

  // ---- Reading, on the I/O thread. ----

  // Reads the message piece by piece, so that one larger than the limit
  // is refused (status 1009) once the limit is passed, not once it is in.
  void readSome(std::shared_ptr<Completion<std::string>> done) {
    size_t room = readLimit_ + 1 - readBuf_.size();
    ws_.async_read_some(readBuf_, room, [this, done](error_code ec, size_t) {
      if (ec) return done->Set(Fail(readError(ec, ws_.reason())));
      if (readBuf_.size() > readLimit_) {
        readBuf_.consume(readBuf_.size());
        beginClose(kCloseMessageTooBig, "");
        return done->Set(Failf("read: message larger than {} bytes", readLimit_));
      }
      if (!ws_.is_message_done()) return readSome(done);
      std::string message = beast::buffers_to_string(readBuf_.data());
      readBuf_.consume(readBuf_.size());
      done->Set(std::move(message));
    });
  }

  // ---- Closing: once; later calls share the first one's end. ----

  std::shared_ptr<Completion<void>> beginClose(uint16_t code, std::string_view reason) {
    std::lock_guard lk(mu_);
    if (closed_) return closed_;
    closed_ = std::make_shared<Completion<void>>();
    asio::post(io_, [this, done = closed_, code, reason = std::string(reason)] {
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                      [this, done](error_code ec) {
                        dropTransport();
                        if (!cleanEnd(ec)) return done->Set(Fail(ioError("close", ec)));
                        done->Set(Ok());
                      });
    });
    return closed_;
  }

  // ---- Writing, on the I/O thread: one message at a time, in order. ----

  struct PendingWrite {
    std::string message;
    std::shared_ptr<Completion<void>> done;
  };

  void writeNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(writes_.front().message), [this](error_code ec, size_t) {
      auto done = writes_.front().done;
      writes_.pop_front();
      if (ec) {
        done->Set(Fail(ioError("write", ec)));
      } else {
        done->Set(Ok());
      }
      if (!writes_.empty()) writeNext();
    });
  }

  Target target_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<ssl::context> tls_;  // for wss; outlives the stream
  tcp::resolver resolver_{io_};
  websocket::stream<Next> ws_;
  websocket::response_type upgradeResponse_;
  HeaderList headers_;
  size_t readLimit_ = 0;
  beast::flat_buffer readBuf_;
  std::deque<PendingWrite> writes_;
  std::thread thread_;

  std::mutex mu_;
  bool readAbandoned_ = false;
  std::shared_ptr<Completion<void>> closed_;
};

}  // namespace

Result<std::shared_ptr<WebSocket>> WebSocket::Dial(const Context& ctx, const URL& url, const HeaderList& headers,
                                                   size_t readLimit) {
  auto target = targetOf(url);
  if (!target) return Fail(target.error());
  if (!target->tls) {
    auto conn = std::make_shared<Conn<tcp::socket>>(std::move(*target), nullptr);
    if (auto r = conn->Dial(ctx, headers, readLimit); !r) return Fail(r.error());
    return std::shared_ptr<WebSocket>(std::move(conn));
  }
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (auto configured = tlsclient::Configure(*tls); !configured) return Fail(configured.error());
  ssl::context& tlsRef = *tls;
  auto conn = std::make_shared<Conn<ssl::stream<tcp::socket>>>(std::move(*target), std::move(tls), tlsRef);
  if (auto r = conn->Dial(ctx, headers, readLimit); !r) return Fail(r.error());
  return std::shared_ptr<WebSocket>(std::move(conn));
}

}  // namespace holvane::control
