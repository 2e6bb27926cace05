// The server side of a websocket (RFC 6455) on a connection that an
// upgrade route of HttpServer took over: the upgrade answered from the
// request as read, then whole messages in and out, the close handshake,
// and, for tests, ways to misbehave (raw frames, a dropped connection).
//
// Everything runs on the server's I/O thread, handlers included; the
// methods must be called there too (post to Executor()).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "testsupport/http_server.h"

namespace holvane::testsupport {

class UpgradedConnection;

class WebSocketSession {
 public:
  struct Handlers {
    // Runs once the upgrade is answered.
    std::function<void()> onOpen;
    // Each whole message, text or binary.
    std::function<void(const std::string& message)> onMessage;
    // Once, when the session ends: the status and reason of the peer's
    // close frame, or 1006 and what went wrong when there was none.
    std::function<void(int code, const std::string& reason)> onClose;
  };

  // Messages up to this size are read; larger ones close the session.
  static constexpr size_t kReadLimit = 1 << 20;

  // Answers the upgrade of `req` and starts reading. A request that is not
  // a websocket upgrade gets a 400 and the connection is closed.
  static std::shared_ptr<WebSocketSession> Accept(const Request& req, std::shared_ptr<UpgradedConnection> conn,
                                                  Handlers handlers);

  virtual ~WebSocketSession() = default;
  virtual boost::asio::any_io_executor Executor() = 0;
  // Queues one text message.
  virtual void Send(std::string text) = 0;
  // Starts the close handshake.
  virtual void Close(uint16_t code, const std::string& reason) = 0;
  // Ends the connection without a close frame, as a server that fails.
  virtual void Drop() = 0;
};

}  // namespace holvane::testsupport
