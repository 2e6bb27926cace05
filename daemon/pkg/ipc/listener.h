// The daemon's IPC listener: a Unix stream socket whose connections reach
// the caller only after the peer's uid was admitted and the handshake
// passed.
//
// Access, in layers:
//   - the socket file is 0600 (owned by the daemon's user, or by the uid the
//     daemon was given), in a folder that no other user can write;
//   - each connecting peer's uid (SO_PEERCRED) must be the daemon's own,
//     root's, or the given uid;
//   - the peer must answer the handshake under the IPC key.
// A refused connection is closed without a word and the next one is taken.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "ipc/conn.h"
#include "ipc/handshake.h"
#include "ipc/key.h"

namespace holvane::ipc {

// Accept on a listener that was closed.
extern const Error kErrListenerClosed;  // "use of closed network connection"

// No uid given to ListenAuthenticatedForUID.
inline constexpr int64_t kNoUID = -1;

// Destroy it only once no Accept runs any more (Close, then join the
// accepting thread): the destructor closes the socket.
class AuthListener {
 public:
  ~AuthListener();
  AuthListener(const AuthListener&) = delete;
  AuthListener& operator=(const AuthListener&) = delete;

  // The next connection that passed the uid check and the handshake, with
  // nothing of its RPC stream read. Handshakes run here, one at a time in
  // the order the peers connected. Fails with kErrListenerClosed after
  // Close(), or with the socket's accept error. Call from one thread.
  Result<Conn> Accept();

  // Stops accepting (a pending Accept returns kErrListenerClosed at once,
  // even in the middle of a handshake) and removes the socket file if it
  // is still this listener's. Safe from any thread, more than once.
  void Close();

  // Done once Close() was called.
  const Context& Closed() const { return closed_; }

  // The socket path.
  const std::string& Addr() const { return path_; }

  // For tests: a shorter handshake deadline than kHandshakeTimeout.
  void SetHandshakeTimeout(Duration d) { handshakeTimeout_ = d; }

 private:
  friend Result<std::unique_ptr<AuthListener>> ListenAuthenticatedForUID(const std::string&, std::span<const uint8_t>,
                                                                         int64_t);
  AuthListener() = default;
  bool peerAdmitted(int fd) const;

  int fd_ = -1;
  std::string path_;
  IPCKey key_{};
  uid_t ownUID_ = 0;
  int64_t extraUID_ = kNoUID;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Duration handshakeTimeout_ = kHandshakeTimeout;
  Context closed_ = Context::Background();
  CancelFunc close_;
};

// Opens the socket at `path`. A missing folder is made 0700. A socket file
// left by a dead daemon (it refuses connections) is replaced; a live
// daemon's socket, or anything at the path that is not a socket, makes the
// listen fail. Errors read "listen named pipe <path>: <cause>".
Result<std::unique_ptr<AuthListener>> ListenAuthenticated(const std::string& path, std::span<const uint8_t> key);

// The same, and when `uid` is not kNoUID: connections from that uid are
// admitted too, and that uid becomes the socket file's owner (the daemon
// must be able to chown, so in practice it runs as root). The socket's
// folder must let that uid reach the file: choose the path accordingly.
Result<std::unique_ptr<AuthListener>> ListenAuthenticatedForUID(const std::string& path, std::span<const uint8_t> key,
                                                                int64_t uid);

}  // namespace holvane::ipc
