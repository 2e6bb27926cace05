// The daemon's client of the control plane: five JSON calls over HTTPS and
// the signalling channel of the entered network.
//
// HTTP calls (client.cc) go through the one HTTP client with a 10 s limit
// per request; each fails with its operation's words before the cause:
//   "control register: <transport failure>"
//   "control register: HTTP 500: <at most 1024 bytes of the body>"
//   "control register decode: <why>"
// and likewise "control fetch-config", "control report-connectivity",
// "control fetch-stun" and "control device-token exchange" (whose decode
// failure reads "control device-token exchange: decode: <why>"). A control
// URL that does not parse fails with the HTTP layer's own error.
//
// Signalling (signal.cc): a websocket per entered network at
// "/api/signal/<network id>" on the control host, on which ICE offers,
// answers and candidates travel and the control plane announces peers.
// Run keeps it open with back-off and prints its three connection lines on
// standard output, tokens redacted.
//
// Threads: any operation from any thread. Each connection has one read
// task, which runs the signal handler; a slow handler delays the next
// message, and the handler may send signals itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/url.h"
#include "control/interfaces.h"
#include "control/websocket.h"
#include "httpclient/client.h"

namespace holvane::control {

// A signal sent while no connection was ever made.
extern const Error kErrNotConnected;  // "not connected to signal server"

// The signalling address for `roomID`: the control URL with "ws" for
// "http" and "wss" for "https" (any other scheme left empty, so that
// dialling fails), its path replaced by "/api/signal/" and the network id
// as one escaped path segment, and its own query kept with "pk" and, when
// `token` is not empty, "token" set; the query is written sorted by key,
// form-encoded. Fails with "parse control URL: <why>".
Result<URL> SignalURL(std::string_view controlURL, std::string_view roomID, std::string_view publicKey,
                      std::string_view token);

class Client : public ControlClient {
 public:
  struct Options {
    // Back-off waits; the real clock when not given.
    Clock* clock = nullptr;
    // Where Run's connection lines go; standard output when not given.
    std::function<void(std::string_view line)> print;
  };

  // A client of `controlURL` (paths are appended to it as they are) with
  // an access token (may be empty) and this device's peer key text.
  Client(std::string controlURL, std::string authToken, std::string publicKey);
  Client(std::string controlURL, std::string authToken, std::string publicKey, Options options);
  // Closes every signalling connection still open and waits for their
  // read tasks, except the one it runs on (the last reference went in its
  // signal handler): that one finishes on its own.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The next request and the next signalling dial use `token`.
  void SetAuthToken(std::string token) override;
  void SetSignalHandler(SignalHandler handler) override;

  // POST /api/peers/register.
  Result<RegisterResponse> Register(const Context& ctx, const RegisterRequest& req) override;
  // GET /api/peers/config, with "?room_id=<id>" (form-encoded) for a
  // network; without it the user-wide configuration.
  Result<PeerConfig> FetchConfig(const Context& ctx, std::string_view roomID) override;
  // POST /api/peers/connectivity; the reply's body is not read.
  Result<void> ReportConnectivity(const Context& ctx, const ConnectivityReport& report) override;
  // GET /api/stun/servers, as "host:port" texts in order: entries without
  // a host are skipped, port 0 stands for 3478, IPv6 hosts are bracketed.
  Result<std::vector<std::string>> FetchSTUNServers(const Context& ctx) override;
  // POST /api/auth/device with the device token (no Authorization). An
  // empty token in the reply fails with "control device-token exchange:
  // empty token in response".
  Result<DeviceTokenResponse> ExchangeDeviceToken(const Context& ctx, std::string_view deviceToken) override;

  // Dials the signalling channel of `roomID`, makes it the current
  // connection and starts its read task; `onClose` runs once when that
  // task ends. Ending `ctx` closes the connection (status 1000 "closing").
  // Fails with "parse control URL: ..." or "signal WS dial: ...".
  Result<void> Connect(const Context& ctx, std::string_view roomID, std::function<void()> onClose);
  // Keeps the channel of `roomID` open until `ctx` ends: a failed dial is
  // retried after 1 s, 2 s, 4 s ... up to 60 s, a dropped connection after
  // 1 s. On its way out it closes its own connection only.
  void Run(const Context& ctx, std::string_view roomID) override;
  // Writes `msg` as one text message on the current connection: compact
  // JSON and a line feed.
  Result<void> SendSignal(const Context& ctx, const SignalMessage& msg);
  // Closes the current connection (status 1000 "closing") and forgets it.
  Result<void> Close();

  Result<void> InitiateHolePunch(const Context& ctx, const std::string& peerKey, const ICEOffer& offer) override;
  Result<void> SendICEAnswer(const Context& ctx, const std::string& peerKey, const ICEOffer& answer) override;
  Result<void> SendICECandidate(const Context& ctx, const std::string& peerKey,
                                const std::vector<std::string>& candidates) override;

 private:
  struct Call;
  // What the read tasks use besides their connection: the signal handler
  // and the print function. Shared with the tasks, so that a task on which
  // the client's last reference goes (its handler held it) can finish after
  // the client, touching nothing of it.
  struct Reader {
    mutable std::shared_mutex signalMu;
    SignalHandler onSignal;
    std::function<void(std::string_view line)> print;  // none: standard output

    SignalHandler handler() const;
    void Print(const std::string& line) const;
    void Loop(const Context& ctx, const std::shared_ptr<WebSocket>& conn, const std::function<void()>& onClose) const;
  };
  // One connection's read task; the connection is kept so that the client
  // can close it when it goes away first.
  struct ReadTask {
    std::shared_ptr<WebSocket> conn;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
  };

  std::string token() const;
  Result<std::string> call(const Context& ctx, const Call& c, size_t maxBody) const;
  Result<std::shared_ptr<WebSocket>> connect(const Context& ctx, std::string_view roomID,
                                             std::function<void()> onClose);
  // Closes `conn`, and forgets it only if it is still the current one.
  void closeOwn(const std::shared_ptr<WebSocket>& conn);
  Result<void> sendPayload(const Context& ctx, std::string_view type, const std::string& peerKey,
                           nlohmann::ordered_json payload);

  const std::string controlURL_;
  mutable std::shared_mutex tokenMu_;
  std::string authToken_;
  const std::string publicKey_;
  const httpclient::Client http_;
  mutable std::shared_mutex wsMu_;
  std::shared_ptr<WebSocket> ws_;
  Options options_;
  const std::shared_ptr<Reader> reader_;
  std::mutex tasksMu_;
  std::vector<std::unique_ptr<ReadTask>> tasks_;
};

}  // namespace holvane::control
