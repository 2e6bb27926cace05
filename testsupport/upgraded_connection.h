// The connection that an upgrade route of HttpServer takes over: the same
// TCP (or TLS) stream, after the request. Bytes the server read past the
// request come first from AsyncReadSome. Every call must be made on the
// server's I/O thread (Executor()), as must the handlers' own work; the
// handlers run there too.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

namespace holvane::testsupport {

class UpgradedConnection {
 public:
  static constexpr auto kShutdownTimeout = std::chrono::seconds(5);

  using Handler = std::function<void(boost::system::error_code, size_t)>;

  virtual ~UpgradedConnection() = default;
  virtual boost::asio::any_io_executor Executor() = 0;
  // Reads at least one byte into `buf` (unless it fails).
  virtual void AsyncReadSome(boost::asio::mutable_buffer buf, Handler done) = 0;
  // Writes all of `buf`, which must stay valid until `done` runs.
  virtual void AsyncWrite(boost::asio::const_buffer buf, Handler done) = 0;
  // Ends the connection; pending reads and writes fail.
  virtual void Close() = 0;
  // Ends the connection in order: over TLS the close notice both ways (for
  // at most kShutdownTimeout), then Close; `done` runs after.
  virtual void AsyncShutdown(std::function<void()> done) = 0;
};

}  // namespace holvane::testsupport
