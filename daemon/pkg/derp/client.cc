#include "derp/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "base/sys_error.h"
#include "base/text_forms.h"
#include "derp/constants.h"
#include "derp/frame.h"
#include "derp/relay_url.h"

namespace holvane::derp {

const Error kErrClientClosed = Error::Named("derp client closed");

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// "op: cause" for an I/O failure, in the system's own words where it has them.
Error ioError(std::string_view op, const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    return Errorf("{}: connection closed by relay", op);
  }
  if (ec.category() == boost::system::system_category()) return SysError(op, "", ec.value());
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return Errorf("{}: {}", op, LowerFirstWord(reason ? reason : ec.message()));
  }
  return Errorf("{}: {}", op, LowerFirstWord(ec.message()));
}

// The trust store of every TLS client of ours: the certificates of the
// file SSL_CERT_FILE names, when set, else the system's.
Result<void> loadTrustStore(ssl::context& ctx) {
  error_code ec;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    ctx.load_verify_file(file, ec);
    if (ec) return Fail(ioError(fmt::format("load trust store {}", file), ec));
  } else {
    ctx.set_default_verify_paths(ec);
    if (ec) return Fail(ioError("load system trust store", ec));
  }
  return Ok();
}

enum class State { kNew, kConnecting, kConnected, kFailed, kClosed };
enum class Handshake { kUpgrade, kServerKey, kServerInfo, kDone };

}  // namespace

struct Client::Impl {
  NodePrivate priv;
  NodePublic pub;
  std::string url;
  RelayURL target;
  Logf logf;

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::once_flag closeOnce;

  // ---- Touched on the I/O thread only. ----
  ssl::context tlsCtx{ssl::context::tls_client};
  tcp::resolver resolver{io};
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  asio::steady_timer connectTimer{io};
  asio::steady_timer writeTimer{io};
  asio::steady_timer idleTimer{io};
  std::string request;
  boost::beast::flat_buffer readBuf;
  std::optional<http::response_parser<http::empty_body>> upgradeParser;
  Handshake handshake = Handshake::kUpgrade;
  std::string step = "dial";  // the connect step under way, for errors
  ByteBuffer writing;         // the frames of the write in flight
  std::chrono::steady_clock::time_point lastRead;

  // ---- Guarded by mu. ----
  mutable std::mutex mu;
  std::condition_variable stateCv;  // state changes and room to write
  std::condition_variable recvCv;   // messages arrived
  State state = State::kNew;
  std::optional<Error> err;  // why the connection failed, or kErrClientClosed
  NodePublic serverKey{};
  ByteBuffer pending;     // frames waiting for the write in flight
  bool flushing = false;  // a flush is posted or a write is in flight
  std::deque<Message> inbox;
  bool readPaused = false;  // the inbox was full; Recv resumes reading

  Impl(const NodePrivate& p, std::string u, RelayURL t, Logf l)
      : priv(p), pub(PublicOf(p)), url(std::move(u)), target(std::move(t)), logf(std::move(l)) {}

  // ---- Connecting (I/O thread). ----

  template <typename F>
  void withStream(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(*plain);
    }
  }
  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  bool alive() {
    std::lock_guard lk(mu);
    return state == State::kConnecting || state == State::kConnected;
  }

  void startConnect(TimePoint deadline) {
    connectTimer.expires_at(deadline);
    connectTimer.async_wait([this](error_code ec) {
      if (!ec) fail(Error::Wrap(step, kErrDeadlineExceeded));
    });
    if (target.tls) {
      tls.emplace(io, tlsCtx);
      SSL* s = tls->native_handle();
      // Name the server (SNI) unless it is an IP address, and accept only a
      // certificate for exactly that name or address.
      if (!target.hostIsIP) SSL_set_tlsext_host_name(s, target.host.c_str());
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (target.hostIsIP) {
        X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
      }
      tls->set_verify_mode(ssl::verify_peer);
    } else {
      plain.emplace(io);
    }
    step = "resolve " + target.host;
    auto flags =
        target.hostIsIP ? tcp::resolver::numeric_host | tcp::resolver::numeric_service : tcp::resolver::numeric_service;
    resolver.async_resolve(target.host, std::to_string(target.port), flags,
                           [this](error_code ec, tcp::resolver::results_type results) {
                             if (!alive()) return;
                             if (ec) return fail(ioError(step, ec));
                             dial(results);
                           });
  }

  void dial(const tcp::resolver::results_type& results) {
    step = fmt::format("dial {}", target.authority);
    asio::async_connect(socket(), results, [this](error_code ec, const tcp::endpoint&) {
      if (!alive()) return;
      if (ec) return fail(ioError(step, ec));
      error_code ignored;
      socket().set_option(tcp::no_delay(true), ignored);
      if (!tls) return upgrade();
      step = "tls handshake";
      tls->async_handshake(ssl::stream_base::client, [this](error_code ec) {
        if (!alive()) return;
        if (ec) return fail(tlsError(ec));
        upgrade();
      });
    });
  }

  Error tlsError(const error_code& ec) {
    long verify = SSL_get_verify_result(tls->native_handle());
    if (verify != X509_V_OK) {
      return Errorf("{}: certificate verify failed: {}", step, X509_verify_cert_error_string(verify));
    }
    return ioError(step, ec);
  }

  void upgrade() {
    step = "upgrade";
    request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n", target.path,
                          target.authority);
    withStream([this](auto& s) {
      asio::async_write(s, asio::buffer(request), [this](error_code ec, size_t) {
        if (!alive()) return;
        if (ec) return fail(ioError(step, ec));
        readUpgradeResponse();
      });
    });
  }

  void readUpgradeResponse() {
    upgradeParser.emplace();
    withStream([this](auto& s) {
      http::async_read_header(s, readBuf, *upgradeParser, [this](error_code ec, size_t) {
        if (!alive()) return;
        if (ec) return fail(ioError(step, ec));
        const auto& res = upgradeParser->get();
        if (res.result_int() != 101) {
          return fail(Errorf("{}: relay answered HTTP {} {}", step, res.result_int(), std::string(res.reason())));
        }
        upgradeParser.reset();
        // Bytes that came with the response are the start of the frames.
        step = "read server key";
        handshake = Handshake::kServerKey;
        lastRead = std::chrono::steady_clock::now();
        watchIdle();
        onBytes();
      });
    });
  }

  // ---- Reading frames (I/O thread). ----

  void startRead() {
    withStream([this](auto& s) {
      s.async_read_some(readBuf.prepare(kReadChunk), [this](error_code ec, size_t n) {
        if (!alive()) return;
        if (ec) return fail(ioError(handshake == Handshake::kDone ? "read" : step, ec));
        readBuf.commit(n);
        lastRead = std::chrono::steady_clock::now();
        onBytes();
      });
    });
  }

  // Handles every whole frame in the buffer, then reads on (unless the
  // inbox is full: then Recv resumes reading).
  void onBytes() {
    std::vector<Message> arrived;
    for (;;) {
      auto data = readBuf.data();
      auto frame = ParseFrame(std::span<const uint8_t>(static_cast<const uint8_t*>(data.data()), data.size()));
      if (!frame) return fail(Error::Wrap(handshake == Handshake::kDone ? "read" : step, frame.error()));
      if (!*frame) break;
      if (auto handled = handleFrame(**frame, arrived); !handled) return fail(handled.error());
      readBuf.consume((*frame)->size());
    }
    bool pause;
    {
      std::lock_guard lk(mu);
      if (state != State::kConnecting && state != State::kConnected) return;
      for (auto& m : arrived) inbox.push_back(std::move(m));
      pause = inbox.size() >= kInboxCapacity;
      readPaused = pause;
    }
    if (!arrived.empty()) recvCv.notify_one();
    if (!pause) startRead();
  }

  Result<void> handleFrame(const FrameView& f, std::vector<Message>& arrived) {
    auto p = f.payload;
    switch (handshake) {
      case Handshake::kUpgrade:
        break;
      case Handshake::kServerKey: {
        if (f.type != FrameType::kServerKey) {
          return Failf("{}: unexpected frame type {:#04x}", step, static_cast<unsigned>(f.type));
        }
        auto key = ParseServerKey(p);
        if (!key) return Fail(step, key.error());
        {
          std::lock_guard lk(mu);
          serverKey = *key;
        }
        auto info = SealBox(AsBytes(kClientInfoJSON), *key, priv);
        if (!info) return Fail("seal client info", info.error());
        ByteBuffer frame;
        AppendFrame(frame, FrameType::kClientInfo, {pub, *info});
        enqueue(frame);
        step = "read server info";
        handshake = Handshake::kServerInfo;
        return Ok();
      }
      case Handshake::kServerInfo:
        if (f.type == FrameType::kServerInfo) {
          NodePublic key;
          {
            std::lock_guard lk(mu);
            key = serverKey;
          }
          if (auto opened = OpenBox(p, key, priv); !opened) return Fail("open server info", opened.error());
          handshake = Handshake::kDone;
          error_code ignored;
          connectTimer.cancel(ignored);
          {
            std::lock_guard lk(mu);
            if (state == State::kConnecting) state = State::kConnected;
          }
          stateCv.notify_all();
          return Ok();
        }
        break;  // anything else is handled as usual
      case Handshake::kDone:
        break;
    }

    switch (f.type) {
      case FrameType::kRecvPacket:
        // A version 2 relay always sends the source key; anything shorter is dropped.
        if (p.size() >= kKeySize) {
          arrived.emplace_back(ReceivedPacket{KeyAt(p), ByteBuffer(p.begin() + kKeySize, p.end())});
        }
        break;
      case FrameType::kPeerGone:
        if (p.size() >= kKeySize)
          arrived.emplace_back(PeerGoneMessage{KeyAt(p), p.size() > kKeySize ? p[kKeySize] : uint8_t{0}});
        break;
      case FrameType::kPing:
        if (p.size() >= kPingSize) {
          ByteBuffer pong;
          AppendFrame(pong, FrameType::kPong, {p.first(kPingSize)});
          enqueue(pong);
        }
        break;
      case FrameType::kHealth:
        arrived.emplace_back(HealthMessage{std::string(p.begin(), p.end())});
        break;
      case FrameType::kRestarting:
        if (p.size() >= 8) {
          arrived.emplace_back(RestartingMessage{std::chrono::milliseconds(LoadBe32(&p[0])),
                                                 std::chrono::milliseconds(LoadBe32(&p[4]))});
        }
        break;
      default:
        // Keep-alives need nothing beyond having been read; frame types
        // this client does not know are skipped, as relays may add some.
        break;
    }
    return Ok();
  }

  // Two missed keep-alives end the connection (checked a few times per period).
  void watchIdle() {
    idleTimer.expires_after(kReadTimeout / 4);
    idleTimer.async_wait([this](error_code ec) {
      if (ec || !alive()) return;
      bool paused;
      {
        std::lock_guard lk(mu);
        paused = readPaused;
      }
      if (!paused && std::chrono::steady_clock::now() - lastRead > kReadTimeout) {
        return fail(Errorf("read: no data from relay for {}", FormatDuration(kReadTimeout)));
      }
      watchIdle();
    });
  }

  void resumeRead() {
    if (!alive()) return;
    startRead();
  }

  // ---- Writing frames. ----

  // Queues frames behind the write in flight (any thread; mu not held).
  void enqueue(const ByteBuffer& frame) {
    bool post;
    {
      std::lock_guard lk(mu);
      pending.insert(pending.end(), frame.begin(), frame.end());
      post = !flushing;
      flushing = true;
    }
    if (post) asio::post(io, [this] { flush(); });
  }

  // Writes everything queued so far in one go (I/O thread).
  void flush() {
    {
      std::lock_guard lk(mu);
      if (pending.empty() || (state != State::kConnecting && state != State::kConnected)) {
        flushing = false;
        return;
      }
      writing.clear();
      writing.swap(pending);
    }
    stateCv.notify_all();  // room again for senders that wait
    writeTimer.expires_after(kWriteTimeout);
    writeTimer.async_wait([this](error_code ec) {
      if (!ec) fail(Errorf("write: relay took more than {} to take a write", FormatDuration(kWriteTimeout)));
    });
    withStream([this](auto& s) {
      asio::async_write(s, asio::buffer(writing), [this](error_code ec, size_t) {
        error_code ignored;
        writeTimer.cancel(ignored);
        if (!alive()) return;
        if (ec) return fail(ioError("write", ec));
        flush();
      });
    });
  }

  // ---- Ending. ----

  // Marks the connection failed with `cause` and drops the transport (I/O thread).
  void fail(Error cause) {
    {
      std::lock_guard lk(mu);
      if (state != State::kConnecting && state != State::kConnected) return;
      state = State::kFailed;
      err = std::move(cause);
    }
    stateCv.notify_all();
    recvCv.notify_all();
    closeTransport();
  }

  void closeTransport() {
    error_code ignored;
    connectTimer.cancel(ignored);
    writeTimer.cancel(ignored);
    idleTimer.cancel(ignored);
    resolver.cancel();
    if (plain || tls) {
      socket().shutdown(tcp::socket::shutdown_both, ignored);
      socket().close(ignored);
    }
  }

  void close() {
    std::call_once(closeOnce, [this] {
      bool started;
      {
        std::lock_guard lk(mu);
        state = State::kClosed;
        err = kErrClientClosed;
        inbox.clear();
        started = thread.joinable();
      }
      stateCv.notify_all();
      recvCv.notify_all();
      if (started) {
        asio::post(io, [this] {
          closeTransport();
          work.reset();
        });
        thread.join();
      }
    });
  }
};

Result<std::unique_ptr<Client>> Client::New(const NodePrivate& priv, std::string relayURL, Logf logf) {
  auto target = ParseRelayURL(relayURL);
  if (!target) return Fail(target.error());
  auto impl = std::make_unique<Impl>(priv, std::move(relayURL), std::move(*target), std::move(logf));
  if (impl->target.tls) {
    SSL_CTX_set_min_proto_version(impl->tlsCtx.native_handle(), TLS1_2_VERSION);
    if (auto loaded = loadTrustStore(impl->tlsCtx); !loaded) return Fail(loaded.error());
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Close(); }

const std::string& Client::URL() const { return impl_->url; }

NodePublic Client::ServerKey() const {
  std::lock_guard lk(impl_->mu);
  return impl_->serverKey;
}

Result<void> Client::Connect(const Context& ctx) {
  Impl& c = *impl_;
  auto failed = [&](const Error& cause) { return Fail(Error::Wrap("connect to derp relay " + c.url, cause)); };
  {
    std::lock_guard lk(c.mu);
    if (c.state == State::kClosed) return failed(kErrClientClosed);
    if (c.state != State::kNew) return failed(Error("already connected"));
    c.state = State::kConnecting;
    // Under mu, so that a concurrent Close sees the thread it must join.
    c.work.emplace(c.io.get_executor());
    c.thread = std::thread([&c] { c.io.run(); });
  }
  TimePoint deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  asio::post(c.io, [&c, deadline] { c.startConnect(deadline); });
  // A context that ends early (cancelled) ends the attempt at its current step.
  DoneRegistration onDone = ctx.OnDone([&c, ctx] {
    Error why = ctx.Err().value_or(kErrCanceled);
    asio::post(c.io, [&c, why] { c.fail(Error::Wrap(c.step, why)); });
  });

  std::unique_lock lk(c.mu);
  c.stateCv.wait(lk, [&] { return c.state != State::kConnecting; });
  if (c.state == State::kConnected) return Ok();
  return failed(*c.err);
}

Result<void> Client::Send(const NodePublic& dst, std::span<const uint8_t> pkt) {
  Impl& c = *impl_;
  if (pkt.size() > kMaxPacketSize) {
    return Failf("derp send: packet of {} bytes is over the limit of {}", pkt.size(), kMaxPacketSize);
  }
  ByteBuffer frame;
  frame.reserve(kFrameHeaderSize + kKeySize + pkt.size());
  AppendFrame(frame, FrameType::kSendPacket, {dst, pkt});
  bool post;
  {
    std::unique_lock lk(c.mu);
    // The connect and write time limits end every wait here: the I/O
    // thread fails the connection when either passes.
    c.stateCv.wait(lk, [&] {
      return c.state != State::kConnecting && !(c.state == State::kConnected && c.pending.size() >= kMaxPendingWrite);
    });
    if (c.state == State::kNew) return Fail(Error("derp send: not connected"));
    if (c.state != State::kConnected) return Fail("derp send", *c.err);
    c.pending.insert(c.pending.end(), frame.begin(), frame.end());
    post = !c.flushing;
    c.flushing = true;
  }
  if (post) asio::post(c.io, [&c] { c.flush(); });
  return Ok();
}

Result<Message> Client::Recv() {
  Impl& c = *impl_;
  bool resume = false;
  Message m;
  {
    std::unique_lock lk(c.mu);
    c.recvCv.wait(lk, [&] { return !c.inbox.empty() || c.state == State::kFailed || c.state == State::kClosed; });
    if (c.state == State::kClosed) return Fail(kErrClientClosed);
    if (c.inbox.empty()) return Fail(*c.err);
    m = std::move(c.inbox.front());
    c.inbox.pop_front();
    if (c.readPaused && c.inbox.size() <= kInboxCapacity / 2) {
      c.readPaused = false;
      resume = c.state == State::kConnected || c.state == State::kConnecting;
    }
  }
  if (resume) asio::post(c.io, [&c] { c.resumeRead(); });
  return m;
}

void Client::Close() { impl_->close(); }

}  // namespace holvane::derp
