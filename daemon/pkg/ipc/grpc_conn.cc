#include "ipc/grpc_conn.h"

#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/server_posix.h>

#include <algorithm>
#include <cerrno>

#include "base/sys_error.h"
#include "ipc/dialer.h"

namespace holvane::ipc {

namespace {

using namespace std::chrono_literals;

// gRPC's event loop expects a non-blocking socket; a blocking one makes its
// reads stall the loop and every RPC hang.
Result<void> setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(SysError("set non-blocking", "", errno));
  return Ok();
}

// Accept errors that pass when other connections end.
bool isTemporary(const Error& err) {
  int e = ErrnoOf(err);
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

Result<void> ServeConn(grpc::Server& server, Conn conn) {
  if (auto ok = setNonBlocking(conn.Fd()); !ok) return ok;
  grpc::AddInsecureChannelFromFd(&server, conn.Release());
  return Ok();
}

Result<void> ServeGRPC(AuthListener& listener, grpc::Server& server) {
  Duration pause = 5ms;
  for (;;) {
    auto conn = listener.Accept();
    if (!conn) {
      if (conn.error().Is(kErrListenerClosed)) return Ok();
      if (!isTemporary(conn.error())) return Fail(conn.error());
      if (listener.Closed().WaitFor(pause)) return Ok();
      pause = std::min<Duration>(pause * 2, 1s);
      continue;
    }
    pause = 5ms;
    // A failure here concerns this connection only; it is closed.
    (void)ServeConn(server, std::move(*conn));
  }
}

Result<std::shared_ptr<grpc::Channel>> ChannelFromConn(Conn conn) {
  if (auto ok = setNonBlocking(conn.Fd()); !ok) return Fail(ok.error());
  return grpc::CreateInsecureChannelFromFd(kChannelTarget, conn.Release());
}

Result<std::shared_ptr<grpc::Channel>> DialChannel(const Context& ctx, const std::string& path,
                                                   std::span<const uint8_t> key) {
  auto conn = DialAuthenticated(ctx, path, key);
  if (!conn) return Fail(conn.error());
  return ChannelFromConn(std::move(*conn));
}

}  // namespace holvane::ipc
