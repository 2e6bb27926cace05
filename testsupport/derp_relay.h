// A DERP relay for the tests: it accepts clients on GET /derp with
// "Upgrade: DERP" (over TLS with a certificate of the test CA, or plain
// HTTP), runs the relay handshake with a key of its own, forwards packets
// between node keys, tells the senders of a client that has left that it
// is gone, sends keep-alives and answers pings, as a standard relay does.
//
// Unlike the other stand-ins it owns its HttpServer, because a test stops
// and restarts it: Stop drops every client and closes the port, Start
// listens again on the same port with the same key. The server is still an
// ordinary HttpServer (recorded requests, scripted replies on "/derp").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "derp/nodekey.h"
#include "testsupport/http_server.h"

namespace holvane::testsupport {

class DerpRelay {
 public:
  struct Options {
    // Where and how it listens. Without an identity it presents a test CA
    // certificate for kLoopbackHosts and the address it listens on.
    HttpServer::Options server;
    std::chrono::milliseconds keepAlive{60000};
    // Packets waiting for one client; the oldest is dropped beyond this.
    size_t queueDepth = 32;
    // The ports it listens on (the first is server.port, the others free
    // ones): one relay URL each, as many relays as a control plane may
    // name, at the cost of one. They are one relay within: one key, one
    // table of clients.
    size_t ports = 1;
  };

  DerpRelay();
  explicit DerpRelay(Options options);
  ~DerpRelay();
  DerpRelay(const DerpRelay&) = delete;
  DerpRelay& operator=(const DerpRelay&) = delete;

  // "https://127.0.0.1:<port>/derp" (or http://), of the first port.
  std::string URL() const;
  uint16_t Port() const;
  // The URL of each port, URL() first.
  std::vector<std::string> URLs() const;
  // The relay's key.
  derp::NodePublic PublicKey() const;
  // The server, for its request log and for scripting "/derp" (nullptr
  // while stopped).
  HttpServer* Server() { return server_.get(); }

  // Drops every client and stops listening. Idempotent.
  void Stop();
  // Listens again on the same port, with the same key.
  void Start();

  // Node-key texts of the clients connected and accepted now.
  std::vector<std::string> Clients() const;
  bool WaitForClient(const std::string& nodeKey, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Closes the connection of `nodeKey`, as a relay that drops a client.
  void Disconnect(const std::string& nodeKey);
  // Pings the client `nodeKey` and waits for its pong with the same bytes.
  bool Ping(const std::string& nodeKey, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Packets queued for a connected client, and packets dropped (for a key
  // that is not connected, or pushed out of a full queue), and of those the
  // ones pushed out.
  uint64_t Forwarded() const;
  uint64_t Dropped() const;
  uint64_t Overflowed() const;

  struct State;

 private:
  void listen();

  Options options_;
  std::string url_;
  derp::NodePrivate priv_;
  derp::NodePublic pub_;
  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<State> state_;  // of the current run
  struct Counters;
  std::shared_ptr<Counters> counters_;
};

}  // namespace holvane::testsupport
