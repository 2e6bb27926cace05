// A websocket client connection (RFC 6455) over TCP or TLS, for the
// signalling channel.
//
// Dial opens it: TCP, then for wss TLS with the server's name sent and its
// certificate checked against our trust store (tlsclient), then the
// upgrade with the caller's header fields; no subprotocol, no compression.
// Reads hand out whole messages of either data type; pings are answered
// while a read waits. Writes send whole text messages, one after another
// whatever the number of writing threads. Close runs the close handshake
// once; every later Close waits for it and returns its result.
//
// Threads: Read from one thread at a time, Write and Close from any. Each
// connection runs one I/O thread of its own until it is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/url.h"

namespace holvane::control {

class WebSocket {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  // Opens a connection to `url` (ws or wss) within `ctx`, which alone
  // limits the time it may take. A message longer than `readLimit` closes
  // the connection with status 1009 and fails the read. Fails with the step
  // and its cause ("dial 127.0.0.1:9: connection refused", "tls handshake:
  // certificate verify failed: ...", "websocket handshake: server answered
  // HTTP 401 Unauthorized"), or "malformed ws or wss URL".
  static Result<std::shared_ptr<WebSocket>> Dial(const Context& ctx, const URL& url, const HeaderList& headers,
                                                 size_t readLimit);

  virtual ~WebSocket() = default;

  // The next whole message. When `ctx` ends first, fails with its error;
  // the connection can then no longer be read, only closed.
  virtual Result<std::string> Read(const Context& ctx) = 0;
  // Sends `message` as one text message. When `ctx` ends first the call
  // returns with its error and the message still goes out whole.
  virtual Result<void> Write(const Context& ctx, std::string message) = 0;
  // Sends a close with `code` and `reason` and waits for the server's
  // answer (at most kCloseTimeout), then drops the connection.
  virtual Result<void> Close(uint16_t code, std::string_view reason) = 0;
};

}  // namespace holvane::control
