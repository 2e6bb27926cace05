/*
 * Runs an HTTP or HTTPS server for tests on a single I/O thread, with Boost.Asio and Beast. An
 * accepted socket becomes a Session, which reads the header, takes the body in pieces, asks
 * Impl::answer what to send, writes it, and reads the next request if the connection is kept
 * alive. Routes and recorded requests are shared with test threads under mu, while sessions and
 * the map of their closers belong to the I/O thread. Stop therefore closes them by a function
 * posted there, then ends and joins the thread.
 */
#include "testsupport/http_server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testsupport/sha256.h"
#include "testsupport/upgraded_connection.h"

namespace holvane::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Bytes of a request body read at a time.
constexpr size_t kReadChunk = 64 << 10;

// The block every generated body repeats: fixed pseudo-random bytes, the
// same in every process, so that a test can tell a body's bytes from its
// offset.
const std::string& generatedBlock() {
  static const std::string block = [] {
    std::string b(kGeneratedBlock, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : b) {
      // A xorshift generator: its state must start non-zero, since shifts and xors would keep zero
      // at zero for good. The top byte of each state becomes one byte of the block.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 56);
    }
    return b;
  }();
  return block;
}

// The sizes are compared first because std::equal is given no end for b and would read past a
// shorter one. The casts matter too: tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segs;
  size_t i = 0;
  // The bound is inclusive so that a trailing slash gives a last empty segment: "/a/" becomes "",
  // "a", "", and so differs from "/a". An empty path gives one empty segment.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    segs.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return segs;
}

}  // namespace

// The first of several headers with the same name wins. Unlike Request::Header, which returns ""
// for both, this tells a missing header from an empty one.
std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

std::string Request::Header(std::string_view name) const { return FindHeader(headers, name).value_or(""); }

Reply Reply::Json(int status, std::string body) {
  return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

Reply Reply::Html(int status, std::string body) {
  return Reply{status, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}

Reply Reply::Redirect(int status, std::string location) {
  return Reply{status, {{"Location", std::move(location)}}, ""};
}

Reply Reply::Stream(Generated generated, std::string contentType) {
  Reply r{200, {{"Content-Type", std::move(contentType)}}, ""};
  r.generated = generated;
  return r;
}

std::string GeneratedBytes(uint64_t offset, size_t n) {
  const std::string& block = generatedBlock();
  std::string out;
  out.reserve(n);
  // The byte at offset o of a body is block[o % kGeneratedBlock], so a copy runs at most to the
  // end of the block and goes on from its start. With a block of B bytes, offset B - 2 and n = 5
  // append the last 2 bytes, then the first 3.
  while (out.size() < n) {
    size_t at = static_cast<size_t>((offset + out.size()) % kGeneratedBlock);
    out.append(block, at, std::min(n - out.size(), kGeneratedBlock - at));
  }
  return out;
}

std::string GeneratedSHA256(uint64_t size) {
  Sha256 h;
  const std::string& block = generatedBlock();
  // Hashes from offset 0, so whole blocks line up and a body of any size needs no more memory than
  // one block.
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kGeneratedBlock, size - done));
    h.Update(std::string_view(block).substr(0, n));
    done += n;
  }
  return h.HexDigest();
}

struct HttpServer::Impl {
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
    UpgradeHandler upgrade;
    std::optional<Reply> scripted;
    std::deque<Reply> once;
    std::chrono::milliseconds delay{0};
    std::optional<uint64_t> keepUpTo;  // StreamBodies
  };

  Options options;
  std::vector<uint16_t> ports;  // the first, then the extra ones
  std::mutex runMu;             // guards stopped; held by Stop and RunOnIoThread
  bool stopped = false;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<Route> routes;
  std::vector<Request> requests;
  std::function<void(const Request&)> observer;

  // Closers of the open connections, touched only on the I/O thread.
  uint64_t nextConn = 1;
  std::map<uint64_t, std::function<void()>> open;

  // Declared last, so destroyed first: destroying the I/O context destroys
  // the sessions still waiting in it, and they unregister from `open`.
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  std::deque<tcp::acceptor> acceptors;  // one per port
  std::thread thread;

  // Finds or creates the route; the caller holds mu. The reference lasts only until the next route
  // is added, as the vector may move. Patterns are compared as text, so "/a/{x}" and "/a/{y}" are
  // two routes, and for a request that fits both the one created first wins.
  Route& routeFor(const std::string& method, const std::string& pattern) {
    for (auto& r : routes) {
      if (r.method == method && r.pattern == pattern) return r;
    }
    routes.push_back(Route{method, pattern, splitPath(pattern), nullptr, nullptr, std::nullopt, {}, {}, std::nullopt});
    return routes.back();
  }

  // Compares segment by segment, without decoding: "/objects/{key}" against "/objects/a1" gives
  // key = "a1", while "/objects/" fails because a placeholder needs a non-empty segment. params is
  // written only on a full match, so a route that fails halfway leaves nothing behind in the
  // request.
  static bool match(const Route& r, const std::vector<std::string>& segs, std::map<std::string, std::string>& params) {
    if (r.segments.size() != segs.size()) return false;
    std::map<std::string, std::string> found;
    for (size_t i = 0; i < segs.size(); i++) {
      const std::string& p = r.segments[i];
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        if (segs[i].empty()) return false;
        found[p.substr(1, p.size() - 2)] = segs[i];
      } else if (p != segs[i]) {
        return false;
      }
    }
    params = std::move(found);
    return true;
  }

  // How much of a request body to `path` its route keeps: up to the size
  // StreamBodies gave, or (nothing) every body up to kMaxKeptBody.
  std::optional<uint64_t> keepUpTo(const std::string& method, const std::string& path) {
    std::lock_guard lk(mu);
    auto segs = splitPath(path);
    std::map<std::string, std::string> ignored;
    for (const auto& r : routes) {
      // Picks the first match in the same order as answer, so the limit comes from the route that
      // will answer, unless routes were added in between.
      if (r.method == method && match(r, segs, ignored)) return r.keepUpTo;
    }
    return std::nullopt;
  }

  // What a request gets: a reply, or the route's upgrade handler; and where
  // the request is recorded.
  struct Answer {
    Reply reply;
    UpgradeHandler upgrade;
    size_t index = 0;
  };

  // Records the request (with its route's params filled in) and decides its answer.
  Answer answer(Request& req) {
    Handler handler;
    std::optional<Reply> reply;
    UpgradeHandler upgrade;
    std::function<void(const Request&)> observe;
    std::chrono::milliseconds delay{0};
    size_t index = 0;
    {
      std::lock_guard lk(mu);
      auto segs = splitPath(req.path);
      Route* route = nullptr;
      for (auto& r : routes) {
        if (r.method == req.method && match(r, segs, req.params)) {
          route = &r;
          break;
        }
      }
      // Requests are only ever appended, so this index still finds the record when the answer has
      // been written, however many requests came in meanwhile.
      index = requests.size();
      requests.push_back(req);
      arrived.notify_all();
      // The observer and the handler are copied here and called after the lock is released, so
      // that they can themselves call methods such as Script or Requests, which take mu.
      observe = observer;
      if (route != nullptr) delay = route->delay;
      // Queued replies go before the standing one, and both before the route's own upgrade or
      // handler. With a handler and one queued 503, the first request gets the 503 and the second
      // reaches the handler. A route created only by Delay or StreamBodies has none of these and
      // answers 404.
      if (route == nullptr) {
        reply = Reply::Json(404, R"({"error":"not found"})");
      } else if (!route->once.empty()) {
        reply = std::move(route->once.front());
        route->once.pop_front();
      } else if (route->scripted) {
        reply = route->scripted;
      } else if (route->upgrade) {
        upgrade = route->upgrade;
      } else if (route->handler) {
        handler = route->handler;
      } else {
        reply = Reply::Json(404, R"({"error":"not found"})");
      }
    }
    if (observe) observe(req);
    if (upgrade) return {Reply{}, upgrade, index};
    // Past the upgrade case either reply or handler is set, so the handler is called only when
    // there is one. Of the reply's and the route's delay the longer counts: 100 ms and 250 ms make
    // 250 ms, not 350.
    Answer a{reply ? std::move(*reply) : handler(req), nullptr, index};
    a.reply.delay = std::max(a.reply.delay, delay);
    return a;
  }

  // The recorded request `index` has had its whole answer written.
  void answered(size_t index) {
    std::lock_guard lk(mu);
    if (index < requests.size()) requests[index].answered = std::chrono::steady_clock::now();
  }

  // Accepts on `acceptor` until Stop closes it.
  void accept(tcp::acceptor& acceptor);
};

namespace {

// One connection, over a plain or a TLS stream. It owns itself through its pending operations:
// their callbacks hold a shared_ptr, and once none is pending and no upgrade handler holds it, the
// session is destroyed. An operation started without self could outlive the buffers it uses.
template <class Stream>
class Session : public UpgradedConnection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(HttpServer::Impl* server, Stream stream) : server_(server), stream_(std::move(stream)), timer_(server->io) {}

  // Runs for sessions that never started as well; their id_ is 0, which nextConn, counting from 1,
  // does not hand out at the start.
  ~Session() { server_->open.erase(id_); }

  void Start() {
    id_ = server_->nextConn++;
    // A weak pointer, because a strong one in the server's map would keep the session alive after
    // its last operation.
    std::weak_ptr<Session> weak = this->shared_from_this();
    server_->open[id_] = [weak] {
      if (auto s = weak.lock()) s->Close();
    };
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->Read();
      });
    } else {
      Read();
    }
  }

  // May be called again on a closed session, since errors are ignored. Cancelling the timer and
  // closing the socket make the pending operations complete with an error, and so release the
  // session.
  void Close() override {
    beast::error_code ec;
    timer_.cancel();
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

 private:
  void Read() {
    // A Beast parser serves one message, so each request gets a new one. buffer_ is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    // TakeBody applies the route's limit. (Not boost::none: this Beast
    // compares a length with an empty limit as exceeding it.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Close();
    const auto& msg = parser_->get();
    req_ = Request{};
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    // Splits at the first '?': "/a?b=1" gives path "/a" and query "b=1". Without one, q is npos
    // and substr(0, q) takes the whole target.
    size_t q = req_.target.find('?');
    req_.path = req_.target.substr(0, q);
    if (q != std::string::npos) req_.query = req_.target.substr(q + 1);
    for (const auto& field : msg)
      req_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // Looked up now because TakeBody needs the limit before the first piece arrives.
    keepUpTo_ = server_->keepUpTo(req_.method, req_.path);
    if (equalFold(req_.Header("Expect"), "100-continue") && msg.version() >= 11 && !parser_->is_done()) {
      // As servers do: the client waits for this before it sends the body.
      continue_ = {http::status::continue_, msg.version()};
      return http::async_write(stream_, continue_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return OnRead();
    if (chunk_.empty()) chunk_.resize(kReadChunk);
    // Beast fills the chunk and lowers size to the room left over, so both fields are set anew
    // before each read. With 65536 bytes offered and 1536 left, 64000 were read.
    parser_->get().body().data = chunk_.data();
    parser_->get().body().size = chunk_.size();
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      // Means only that the chunk is full while the body goes on, which is the normal case for a
      // long body.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->Close();
      size_t n = self->chunk_.size() - self->parser_->get().body().size;
      if (!self->TakeBody(std::string_view(self->chunk_.data(), n))) return self->Close();
      self->ReadBody();
    });
  }

  // Counts, hashes and (within the route's limit) keeps the next piece of
  // the body; false for a body too large for a route that keeps bodies.
  bool TakeBody(std::string_view piece) {
    // Size and hash come before any limit, so they cover the whole body even when its bytes are
    // not kept.
    sha_.Update(piece);
    req_.bodySize += piece.size();
    if (!req_.bodyKept) return true;
    if (!keepUpTo_) {
      if (req_.bodySize > kMaxKeptBody) return false;
    } else if (req_.bodySize > *keepUpTo_) {
      // Drops what was kept so far as well, so a body is recorded whole or not at all. With a
      // limit of 10, pieces of 8 and 5 bytes make 13: the first 8 go, and later pieces are only
      // counted and hashed. A body of exactly 10 is kept.
      req_.body = std::string();
      req_.bodyKept = false;
      return true;
    }
    req_.body.append(piece);
    return true;
  }

  void OnRead() {
    const auto& msg = parser_->get();
    Request req = std::move(req_);
    req.bodySHA256 = sha_.HexDigest();
    req.received = std::chrono::steady_clock::now();
    keepAlive_ = msg.keep_alive();
    version_ = msg.version();
    bool head = msg.method() == http::verb::head;

    auto [reply, upgrade, index] = server_->answer(req);
    // The handler takes over the connection with the shared pointer; no read is pending, and bytes
    // that came after the request wait in buffer_ for AsyncReadSome.
    if (upgrade) return upgrade(req, this->shared_from_this());
    index_ = index;
    cutBodyAt_ = reply.cutBodyAt;
    generated_ = reply.generated;
    res_ = {};
    res_.version(version_);
    res_.result(static_cast<unsigned>(reply.status));
    // insert rather than set, so a reply can repeat a header, as with several Set-Cookie lines.
    for (const auto& [k, v] : reply.headers) res_.insert(k, v);
    res_.body() = std::move(reply.body);
    res_.keep_alive(keepAlive_);
    // The order matters. prepare_payload takes Content-Length from the string body, which is empty
    // for a generated reply, so its real size is set afterwards. The body of a HEAD answer is
    // cleared last, so that the header still tells the length a GET would have.
    res_.prepare_payload();
    if (generated_) res_.content_length(generated_->size);
    if (head) res_.body().clear();
    if (reply.delay.count() > 0) {
      // A timer instead of a sleep, which would hold up all connections on the single I/O thread.
      timer_.expires_after(reply.delay);
      timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->Close();
        self->Write();
      });
    } else {
      Write();
    }
  }

  void Write() {
    if (cutBodyAt_) return WriteCut();
    if (generated_) return WriteGenerated();
    http::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->server_->answered(self->index_);
      if (ec || !self->keepAlive_) return self->Close();
      self->Read();
    });
  }

  // The header, then the generated body piece by piece.
  void WriteGenerated() {
    // A member, like res_ to which it refers, because both must last until the asynchronous write
    // has completed.
    serializer_.emplace(res_);
    http::async_write_header(stream_, *serializer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->sent_ = 0;
      self->WritePiece();
    });
  }

  void WritePiece() {
    const Reply::Generated& g = *generated_;
    // Without stallAt the end is the whole size. A stall beyond the size is cut down to it and so
    // never happens.
    uint64_t end = g.stallAt ? std::min(*g.stallAt, g.size) : g.size;
    if (sent_ >= end) {
      if (sent_ < g.size) return Stall();
      server_->answered(index_);
      if (!keepAlive_) return Close();
      return Read();
    }
    size_t at = static_cast<size_t>(sent_ % kGeneratedBlock);
    // A piece is limited by the piece size (at least 1, or a size of 0 would never advance), by
    // the end of the block, since the buffer must be contiguous, and by what is left to send. With
    // 100 bytes left in the block and a piece size of 1000, it writes 100 and then continues from
    // the block's start.
    size_t n =
        static_cast<size_t>(std::min<uint64_t>({std::max<size_t>(g.piece, 1), kGeneratedBlock - at, end - sent_}));
    asio::async_write(stream_, asio::buffer(generatedBlock().data() + at, n),
                      [self = this->shared_from_this()](beast::error_code ec, size_t written) {
                        if (ec) return self->Close();
                        self->sent_ += written;
                        // A pause only between two pieces.
                        bool last = self->sent_ >= self->generated_->size;
                        // After the last piece WritePiece is called at once, as it also marks the
                        // request answered and ends or reuses the connection.
                        if (last || self->generated_->pause.count() == 0) return self->WritePiece();
                        self->timer_.expires_after(self->generated_->pause);
                        self->timer_.async_wait([self](beast::error_code ec) {
                          if (ec) return self->Close();
                          self->WritePiece();
                        });
                      });
  }

  // Writes nothing more and holds the connection until the client closes
  // it (or the server stops).
  void Stall() {
    // The pending read keeps the session alive and notices the client closing; a byte from the
    // client completes it too. The request is not marked answered.
    stream_.async_read_some(asio::buffer(stallBuf_),
                            [self = this->shared_from_this()](beast::error_code, size_t) { self->Close(); });
  }

  // The header, then only the first cutBodyAt_ bytes of the body, then the
  // end of the connection (with TLS, a clean one: the client sees the body
  // end early rather than a broken stream).
  void WriteCut() {
    serializer_.emplace(res_);
    http::async_write_header(stream_, *serializer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      const std::string& body = self->res_.body();
      // The header still announces the full length: a body of 10 cut at 4 says 10 and delivers 4.
      // The minimum keeps a cut beyond the body from reading past its end.
      size_t n = std::min(*self->cutBodyAt_, body.size());
      asio::async_write(self->stream_, asio::buffer(body.data(), n), [self](beast::error_code ec, size_t) {
        if (!ec) self->server_->answered(self->index_);
        self->Shutdown();
      });
    });
  }

  void Shutdown() {
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Close(); });
    } else {
      Close();
    }
  }

  // ---- After an upgrade. ----
  asio::any_io_executor Executor() override { return server_->io.get_executor(); }

  void AsyncReadSome(asio::mutable_buffer buf, Handler done) override {
    if (buffer_.size() > 0) {
      // What came in with the request is read first.
      size_t n = asio::buffer_copy(buf, buffer_.data());
      // Only what fitted into buf is consumed, the rest waits for the next call: 10 bytes read
      // through a buffer of 4 arrive as 4, 4 and 2. done is posted, not called, so it does not run
      // inside its caller's own call.
      buffer_.consume(n);
      asio::post(server_->io, [done = std::move(done), n] { done({}, n); });
      return;
    }
    stream_.async_read_some(buf, [self = this->shared_from_this(), done = std::move(done)](beast::error_code ec,
                                                                                           size_t n) { done(ec, n); });
  }

  // done runs once the whole buffer is written or the write fails. The bytes are not copied, so
  // the caller keeps them until then, and starts no second write before it.
  void AsyncWrite(asio::const_buffer buf, Handler done) override {
    asio::async_write(
        stream_, buf,
        [self = this->shared_from_this(), done = std::move(done)](beast::error_code ec, size_t n) { done(ec, n); });
  }

  void AsyncShutdown(std::function<void()> done) override {
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      // A peer that does not answer the TLS shutdown would leave it pending. On expiry Close
      // breaks the socket, the shutdown completes with an error, and done runs all the same. If
      // the shutdown ends first, Close cancels the timer.
      timer_.expires_after(kShutdownTimeout);
      timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->Close();
      });
      stream_.async_shutdown([self = this->shared_from_this(), done = std::move(done)](beast::error_code) {
        self->Close();
        done();
      });
    } else {
      beast::error_code ignored;
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
      Close();
      asio::post(server_->io, std::move(done));
    }
  }

  HttpServer::Impl* server_;
  Stream stream_;
  asio::steady_timer timer_;
  // Holds bytes read beyond the current request, which belong to the next one or to the upgraded
  // protocol; replacing it between requests would lose them.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::vector<char> chunk_;  // where the body is read to, piece by piece
  Request req_;              // the request being read
  std::optional<uint64_t> keepUpTo_;
  Sha256 sha_;
  http::response<http::empty_body> continue_;
  http::response<http::string_body> res_;
  std::optional<Reply::Generated> generated_;
  uint64_t sent_ = 0;  // of the generated body
  char stallBuf_[1];
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::optional<size_t> cutBodyAt_;
  size_t index_ = 0;  // of the request being answered, in the server's record
  bool keepAlive_ = false;
  unsigned version_ = 11;
  uint64_t id_ = 0;
};

}  // namespace

void HttpServer::Impl::accept(tcp::acceptor& acceptor) {
  // Each accept starts the next one, so every port has one pending at a time. Holding the acceptor
  // by reference is sound because acceptors is a deque that does not change once accepting has
  // begun.
  acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed by Stop
    // As servers commonly do: small answers and relayed frames go out at once.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (options.tls) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
          this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), tls))
          ->Start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(this, beast::tcp_stream(std::move(socket)))->Start();
    }
    accept(acceptor);
  });
}

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    ServerIdentity id = impl_->options.identity ? *impl_->options.identity : TestCA::Shared().Issue(kLoopbackHosts);
    impl_->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    impl_->tls.use_certificate_chain(asio::buffer(id.certChainPem));
    impl_->tls.use_private_key(asio::buffer(id.keyPem), ssl::context::pem);
  }
  std::vector<uint16_t> wanted = {impl_->options.port};
  wanted.insert(wanted.end(), impl_->options.extraPorts.begin(), impl_->options.extraPorts.end());
  // Port 0 lets the system choose, so the real number is read back after binding. The first entry
  // is options.port, the one URL() and Port() report.
  for (uint16_t port : wanted) {
    tcp::endpoint ep(asio::ip::make_address(impl_->options.address), port);
    tcp::acceptor& acceptor = impl_->acceptors.emplace_back(impl_->io);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    impl_->ports.push_back(acceptor.local_endpoint().port());
  }
  for (auto& acceptor : impl_->acceptors) impl_->accept(acceptor);
  // Started last: if a port cannot be bound, the constructor throws while there is no thread yet
  // to join. The pending accepts give run() work, so it does not return at once.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::URL() const {
  std::string host = impl_->options.address;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return (impl_->options.tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->ports.front());
}

uint16_t HttpServer::Port() const { return impl_->ports.front(); }

const std::vector<uint16_t>& HttpServer::Ports() const { return impl_->ports; }

void HttpServer::Handle(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->routeFor(method, pattern).handler = std::move(handler);
}

void HttpServer::HandleUpgrade(std::string method, std::string pattern, UpgradeHandler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->routeFor(method, pattern).upgrade = std::move(handler);
}

void HttpServer::Script(std::string method, std::string pattern, Reply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->routeFor(method, pattern).scripted = std::move(reply);
}

void HttpServer::ScriptOnce(std::string method, std::string pattern, Reply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->routeFor(method, pattern).once.push_back(std::move(reply));
}

void HttpServer::ClearScript(std::string method, std::string pattern) {
  std::lock_guard lk(impl_->mu);
  // Handler, upgrade, delay and body limit of the route stay in force.
  auto& r = impl_->routeFor(method, pattern);
  r.scripted.reset();
  r.once.clear();
}

void HttpServer::OnRequest(std::function<void(const Request&)> observer) {
  std::lock_guard lk(impl_->mu);
  impl_->observer = std::move(observer);
}

void HttpServer::Delay(std::string method, std::string pattern, std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->mu);
  impl_->routeFor(method, pattern).delay = delay;
}

void HttpServer::StreamBodies(std::string method, std::string pattern, uint64_t keepUpTo) {
  std::lock_guard lk(impl_->mu);
  impl_->routeFor(method, pattern).keepUpTo = keepUpTo;
}

std::vector<Request> HttpServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::vector<Request> HttpServer::RequestsTo(std::string_view method, std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->requests) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // Counts every request since the server was made, not since the call. A request is recorded
  // before its handler runs, so its answer may still be on the way.
  return impl_->arrived.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

void HttpServer::RunOnIoThread(const std::function<void()>& fn) {
  // Keeps Stop from ending the I/O context before the posted function has run, which would leave
  // this call waiting forever. It must not be called from the I/O thread, which would then wait
  // for itself.
  std::lock_guard lk(impl_->runMu);
  if (impl_->stopped) return fn();
  // A mutex and a condition variable rather than a promise: ThreadSanitizer
  // sees through them that all the I/O thread did before `fn` comes before
  // what the caller does next (libstdc++'s future waits in code it cannot
  // see).
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  asio::post(impl_->io, [&] {
    fn();
    std::lock_guard ran(mu);
    done = true;
    // Notified with the mutex held: cv lives on the caller's stack, and the caller cannot wake and
    // leave before the lock is released.
    cv.notify_one();
  });
  std::unique_lock waiting(mu);
  cv.wait(waiting, [&] { return done; });
}

void HttpServer::Stop() {
  // Held to the end, so that RunOnIoThread waits until the I/O thread is gone.
  std::lock_guard lk(impl_->runMu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  std::promise<void> closed;
  // Posted because the sessions and `open` may be touched only on the I/O thread.
  asio::post(impl_->io, [impl = impl_.get(), &closed] {
    beast::error_code ec;
    for (auto& acceptor : impl->acceptors) acceptor.close(ec);
    auto open = impl->open;  // closing may end sessions, which edit the map
    for (auto& [id, close] : open) close();
    closed.set_value();
  });
  // Waited for before io.stop(), which could otherwise end the loop with the closing still queued.
  // Callbacks left undelivered are destroyed with the I/O context.
  closed.get_future().wait();
  impl_->io.stop();
  impl_->thread.join();
}

}  // namespace holvane::testsupport
