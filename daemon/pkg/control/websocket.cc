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

Error readError(const error_code& ec, websocket::close_reason reason) {
  if (ec == websocket::error::closed) {
    return Errorf("read: connection closed by server with status {} \"{}\"", reason.code,
                  std::string(reason.reason.data(), reason.reason.size()));
  }
  if (ec == websocket::error::message_too_big) {
    return Errorf("read: message larger than {} bytes", kMaxSignalMessage);
  }
  return tlsclient::IoError("read", ec, "server");
}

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
    auto done = std::make_shared<Completion<void>>();
    asio::post(io_, [this, done, headers, readLimit] { resolve(done, headers, readLimit); });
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
    asio::post(io_, [this, done] {
      ws_.async_read(readBuf_, [this, done](error_code ec, size_t) {
        if (ec) return done->Set(Fail(readError(ec, ws_.reason())));
        std::string message = beast::buffers_to_string(readBuf_.data());
        readBuf_.consume(readBuf_.size());
        done->Set(std::move(message));
      });
    });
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
    std::shared_ptr<Completion<void>> done;
    bool first = false;
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        closed_ = std::make_shared<Completion<void>>();
        first = true;
      }
      done = closed_;
    }
    if (first) {
      asio::post(io_, [this, done, code, reason = std::string(reason)] {
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                        [this, done](error_code ec) {
                          dropTransport();
                          if (ec) return done->Set(Fail(tlsclient::IoError("close", ec, "server")));
                          done->Set(Ok());
                        });
      });
    }
    return *Completion<void>::Wait(done, nullptr);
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

  void resolve(std::shared_ptr<Completion<void>> done, HeaderList headers, size_t readLimit) {
    auto flags = target_.hostIsIP ? tcp::resolver::numeric_host | tcp::resolver::numeric_service
                                  : tcp::resolver::numeric_service;
    resolver_.async_resolve(target_.host, target_.port, flags,
                            [this, done, headers = std::move(headers), readLimit](
                                error_code ec, tcp::resolver::results_type results) mutable {
                              if (ec)
                                return done->Set(Fail(tlsclient::IoError("resolve " + target_.host, ec, "server")));
                              connect(std::move(done), results, std::move(headers), readLimit);
                            });
  }

  void connect(std::shared_ptr<Completion<void>> done, const tcp::resolver::results_type& results, HeaderList headers,
               size_t readLimit) {
    asio::async_connect(
        socket(), results,
        [this, done, headers = std::move(headers), readLimit](error_code ec, const tcp::endpoint&) mutable {
          if (ec) {
            return done->Set(Fail(tlsclient::IoError("dial " + target_.host + ":" + target_.port, ec, "server")));
          }
          error_code ignored;
          socket().set_option(tcp::no_delay(true), ignored);
          if constexpr (kTLS) {
            SSL* s = ws_.next_layer().native_handle();
            tlsclient::ExpectServer(s, target_.host, target_.hostIsIP);
            ws_.next_layer().async_handshake(ssl::stream_base::client, [this, done, s, headers = std::move(headers),
                                                                        readLimit](error_code ec) mutable {
              if (ec) {
                return done->Set(Fail(tlsclient::HandshakeError(s, "tls handshake", ec, "server")));
              }
              upgrade(std::move(done), std::move(headers), readLimit);
            });
          } else {
            upgrade(std::move(done), std::move(headers), readLimit);
          }
        });
  }

  void upgrade(std::shared_ptr<Completion<void>> done, HeaderList headers, size_t readLimit) {
    ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // No limit on the opening handshake but the caller's context; no idle
    // limit and no pings of our own.
    ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.read_message_max(readLimit);
    ws_.async_handshake(upgradeResponse_, target_.hostHeader, target_.target, [this, done](error_code ec) {
      if (ec == websocket::error::upgrade_declined) {
        return done->Set(Failf("websocket handshake: server answered HTTP {} {}", upgradeResponse_.result_int(),
                               std::string(upgradeResponse_.reason())));
      }
      if (ec) return done->Set(Fail(tlsclient::IoError("websocket handshake", ec, "server")));
      // From now on only the close handshake has a limit.
      ws_.set_option(websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
      done->Set(Ok());
    });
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
        done->Set(Fail(tlsclient::IoError("write", ec, "server")));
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
