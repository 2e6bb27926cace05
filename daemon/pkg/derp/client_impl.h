// The inside of the relay client, shared by its two files: client.cc (the
// frames read and written on a connection, ending it, the public calls) and
// client_connect.cc (dial, TLS, the upgrade request and the relay's
// handshake). Only those two include it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "derp/client.h"
#include "derp/frame.h"
#include "derp/relay_url.h"

namespace holvane::derp {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// "op: cause" for an I/O failure, in the system's own words where it has them.
Error IoError(std::string_view op, const error_code& ec);

enum class ClientState { kNew, kConnecting, kConnected, kFailed, kClosed };
// How far the connection is: the upgrade, then the relay's key, then its
// answer to our ClientInfo, then done.
enum class HandshakeStep { kUpgrade, kServerKey, kServerInfo, kDone };

struct Client::Impl {
  NodePrivate priv;
  NodePublic pub;
  std::string url;
  RelayURL target;
  Logf logf;
  LocalRelays local = LocalRelays::kRefuse;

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
  HandshakeStep handshake = HandshakeStep::kUpgrade;
  std::string step = "dial";  // the connect step under way, for errors
  ByteBuffer writing;         // the frames of the write in flight
  std::chrono::steady_clock::time_point lastRead;

  // ---- Guarded by mu. ----
  mutable std::mutex mu;
  std::condition_variable stateCv;  // state changes and room to write
  std::condition_variable recvCv;   // messages arrived
  ClientState state = ClientState::kNew;
  std::optional<Error> err;  // why the connection failed, or kErrClientClosed
  NodePublic serverKey{};
  ByteBuffer pending;     // frames waiting for the write in flight
  bool flushing = false;  // a flush is posted or a write is in flight
  std::deque<Message> inbox;
  bool readPaused = false;  // the inbox was full; Recv resumes reading

  Impl(const NodePrivate& p, std::string u, RelayURL t, Logf l)
      : priv(p), pub(PublicOf(p)), url(std::move(u)), target(std::move(t)), logf(std::move(l)) {}

  // ---- Connecting (I/O thread; client_connect.cc). ----

  // The trust store and TLS versions of a client of an https URL (at New).
  Result<void> configureTls();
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
    return state == ClientState::kConnecting || state == ClientState::kConnected;
  }
  void startConnect(TimePoint deadline);
  // The addresses that may be dialled, or the refusal of the first one that
  // may not when none may.
  Result<std::vector<tcp::endpoint>> dialable(const tcp::resolver::results_type& results) const;
  void dial(const std::vector<tcp::endpoint>& endpoints);
  Error tlsError(const error_code& ec);
  void upgrade();
  void readUpgradeResponse();
  // A frame while the handshake runs: true when it was the handshake's own
  // (the relay's key, its ServerInfo); other frames that arrive before the
  // ServerInfo are handled as usual.
  Result<bool> handshakeFrame(const FrameView& f);

  // ---- Reading frames (I/O thread; client.cc). ----

  void startRead();
  // Handles every whole frame in the buffer, then reads on (unless the
  // inbox is full: then Recv resumes reading).
  void onBytes();
  Result<void> handleFrame(const FrameView& f, std::vector<Message>& arrived);
  // Two missed keep-alives end the connection (checked a few times per period).
  void watchIdle();
  void resumeRead();

  // ---- Writing frames. ----

  // Queues frames behind the write in flight (any thread; mu not held).
  void enqueue(const ByteBuffer& frame);
  // Writes everything queued so far in one go (I/O thread).
  void flush();

  // Runs the I/O context until Close. What a handler throws (a resolver
  // thread that cannot be started, say) fails the connection rather than
  // the process.
  void runIo();

  // ---- Ending. ----

  // Marks the connection failed with `cause` and drops the transport (I/O thread).
  void fail(Error cause);
  void closeTransport();
  void close();
};

}  // namespace holvane::derp
