// The stand-in server behind every test that talks to a server outside the
// system (control plane, service API, file storage, ...).
//
// One HttpServer listens on loopback, over HTTPS with a certificate of the
// test CA (or plain HTTP), records every request it reads, and answers each
// from its routes. A route is a method and a path pattern with a handler;
// the stand-ins of the outside servers (ControlPlane, ...) are sets of routes
// installed on a server, so a test may host one or several on the same port.
// A test scripts a route to change its answers: a fixed reply for every
// request from now on, or replies queued for the next requests only, each
// with an optional delay.
//
// Handlers run on the server's one I/O thread: they must not block (ask for
// a delay in the Reply instead).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/test_ca.h"

namespace holvane::testsupport {

// Header fields in the order they came, names as written.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (any case), or nothing.
std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name);

// A request as the server read it.
struct Request {
  std::string method;  // "POST"
  std::string target;  // "/api/devices/enroll?x=1", as sent
  std::string path;    // "/api/devices/enroll"
  std::string query;   // "x=1", without the "?"
  HeaderList headers;
  std::string body;  // the exact bytes; empty when not kept (below)
  // Every body is counted and hashed as it arrives. Above the size that
  // its route keeps (HttpServer::StreamBodies) it is not kept: `body` is
  // empty and bodyKept false.
  uint64_t bodySize = 0;
  std::string bodySHA256;  // lower-case hex
  bool bodyKept = true;
  // Values of the {name} segments of the route's pattern.
  std::map<std::string, std::string> params;
  // When the server had read the request, and when it had written the
  // whole answer (unset while it is held back or when none was written).
  std::chrono::steady_clock::time_point received{};
  std::optional<std::chrono::steady_clock::time_point> answered;

  // The first header `name` (any case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return FindHeader(headers, name).has_value(); }
};

// An answer.
struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Waited before the answer is written; the connection stays open meanwhile.
  std::chrono::milliseconds delay{0};
  // Set: the header still announces the whole body, but only this many of
  // its bytes are written before the connection closes (a reply that
  // breaks off).
  std::optional<size_t> cutBodyAt = std::nullopt;

  // A body made as it is written, never held whole: `size` bytes of
  // GeneratedBytes, written `piece` bytes at a time with `pause` between
  // two pieces. With `stallAt`, nothing more is written after that many
  // bytes (0: right after the header) and the connection stays open until
  // the client goes. The header announces `size` bytes either way.
  struct Generated {
    uint64_t size = 0;
    size_t piece = 64 << 10;  // at most kGeneratedBlock
    std::chrono::milliseconds pause{0};
    std::optional<uint64_t> stallAt = std::nullopt;
  };
  std::optional<Generated> generated = std::nullopt;

  // `body` with "Content-Type: application/json".
  static Reply Json(int status, std::string body);
  // `body` with "Content-Type: text/html; charset=utf-8".
  static Reply Html(int status, std::string body);
  // A redirect to `location`.
  static Reply Redirect(int status, std::string location);
  // 200 with `generated` bytes of `contentType`.
  static Reply Stream(Generated generated, std::string contentType = "application/octet-stream");
};

// Generated bodies repeat one block of pseudo-random bytes of this size.
inline constexpr size_t kGeneratedBlock = 64 << 10;

// Bytes `offset` to `offset + n` of every generated body.
std::string GeneratedBytes(uint64_t offset, size_t n);
// The SHA-256 (hex) of a generated body of `size` bytes.
std::string GeneratedSHA256(uint64_t size);

using Handler = std::function<Reply(const Request&)>;

// The largest request body a route keeps unless it streams its bodies:
// large enough for any upload a test keeps, small enough that a runaway
// client cannot eat the machine.
inline constexpr uint64_t kMaxKeptBody = 256ull << 20;

// A connection taken over after its request (upgraded_connection.h).
class UpgradedConnection;
// Runs on the I/O thread with the request and the connection, which it now
// owns: it writes the answer itself (or none) and speaks the new protocol.
using UpgradeHandler = std::function<void(const Request&, std::shared_ptr<UpgradedConnection>)>;

class HttpServer {
 public:
  struct Options {
    bool tls = true;
    // What the server presents over TLS; a certificate for kLoopbackHosts
    // from TestCA::Shared() when not given.
    std::optional<ServerIdentity> identity = std::nullopt;
    std::string address = "127.0.0.1";
    // 0: a free port. A test that restarts a server asks for its old port.
    uint16_t port = 0;
    // More ports it listens on as well, alike in everything (0: a free
    // one): many servers at the cost of one.
    std::vector<uint16_t> extraPorts = {};
  };

  // Listens at once on a free port of `address`; throws when it cannot.
  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "https://127.0.0.1:<port>" (or "http://..."), without a trailing "/".
  std::string URL() const;
  uint16_t Port() const;
  // Port() first, then the extra ports in the order asked for.
  const std::vector<uint16_t>& Ports() const;

  // Installs (or replaces) the handler of a route. `pattern` is a path whose
  // segments are literal or "{name}", which matches one non-empty segment and
  // is handed to the handler in Request::params. Requests that match no
  // route get 404 {"error":"not found"}.
  void Handle(std::string method, std::string pattern, Handler handler);

  // Installs a route whose requests take over their connection: raw and
  // websocket upgrades. The request is recorded as usual, and a scripted
  // reply still answers it instead (the connection then stays HTTP).
  void HandleUpgrade(std::string method, std::string pattern, UpgradeHandler handler);

  // Every following request to the route gets `reply` instead of what its
  // handler would answer (the route need not have a handler).
  void Script(std::string method, std::string pattern, Reply reply);
  // The next request to the route gets `reply`; several calls queue replies
  // in order. Queued replies come before a Script reply and the handler.
  void ScriptOnce(std::string method, std::string pattern, Reply reply);
  // Drops the scripted replies of the route: its handler answers again.
  void ClearScript(std::string method, std::string pattern);
  // Holds back every answer of the route, its handler's included, by at
  // least `delay` (zero: no longer).
  void Delay(std::string method, std::string pattern, std::chrono::milliseconds delay);
  // Request bodies of the route above `keepUpTo` bytes are counted and
  // hashed as they arrive but not kept (Request::bodyKept), whatever their
  // size. Other routes keep every body, up to kMaxKeptBody, and drop the
  // connection of a larger one.
  void StreamBodies(std::string method, std::string pattern, uint64_t keepUpTo);

  // Also hands every request to `observer` as it is read (on the I/O
  // thread, before it is answered): a program's request log.
  void OnRequest(std::function<void(const Request&)> observer);

  // Every request read so far, in order of arrival.
  std::vector<Request> Requests() const;
  // Those with this method and path (the path exactly, not a pattern).
  std::vector<Request> RequestsTo(std::string_view method, std::string_view path) const;
  // Waits until at least `n` requests have arrived; false after `timeout`.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Runs `fn` on the I/O thread and waits for it, so that a test can touch
  // what lives there (upgraded connections); after Stop, runs it here. Not
  // to be called from the I/O thread itself.
  void RunOnIoThread(const std::function<void()>& fn);

  // Stops listening and drops every open connection. The destructor calls it.
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace holvane::testsupport
