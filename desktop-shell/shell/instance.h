// One running instance per user.
//
// The first start takes an exclusive lock in a private folder and listens on
// a Unix socket beside it; a later start finds the lock taken, connects,
// hands over its working directory and arguments, and ends. It works the
// same with or without a session bus. The lock is the kernel's, so it goes
// with the process however it ends (a stale socket left by a killed
// instance is replaced by the next first start), and it is close-on-exec,
// so a program that replaces itself by exec takes it again as a first start.
//
// Access: the folder is 0700 and must belong to this user (a folder of
// another user is refused: its owner could read or answer the messages);
// both ends check the other's uid (SO_PEERCRED); messages are bounded
// (kInstanceMessageMax) and read against a deadline.
//
// A refused folder in the shared temporary folder would let any user keep
// this one's program from starting, so there the channel falls back to a
// private folder of the user's own, and keeps to it from then on: every
// later start finds it there, whatever becomes of the refused one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "shell/constants.h"
#include "shell/instance_message.h"

namespace holvane::desktop {

// The running first instance's end of the channel.
class InstanceServer {
 public:
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Starts taking second starts' messages; `onMessage` runs on the
  // server's own thread, once per admitted message, in arrival order.
  void Serve(std::function<void(InstanceMessage)> onMessage);

  // Stops serving and removes the socket (if it is still this server's).
  // The lock is held until the server is destroyed.
  void Stop();

  const std::string& SocketPath() const { return socketPath_; }

 private:
  friend class InstanceStarter;
  InstanceServer() = default;
  void serveLoop(const std::function<void(InstanceMessage)>& onMessage);
  void serveOne(int conn, const std::function<void(InstanceMessage)>& onMessage);

  int lockFd_ = -1;
  int listenFd_ = -1;
  std::string socketPath_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Duration wait_{};
  Context stopped_ = Context::Background();
  CancelFunc stop_;
  std::thread thread_;
};

struct InstanceOptions {
  std::string folder;
  // Where the channel goes when `folder` is refused (not a folder of this
  // user's), and from then on whenever it exists, so that every start meets
  // in one place. Empty: none, a refused `folder` fails the start.
  std::string fallback;
  // How long a second start keeps trying to reach a first one that holds
  // the lock, and how long either side waits on the other's bytes.
  Duration wait = kInstanceWait;
};

// Either this process is the first (`server` set), or its message was
// handed to the running instance (`server` null).
struct InstanceStart {
  std::unique_ptr<InstanceServer> server;
};

// $XDG_RUNTIME_DIR/holvane-desktop, without fallback (that folder is the
// user's own); or without XDG_RUNTIME_DIR "holvane-desktop-<uid>" in the
// temporary folder, falling back to "holvane-desktop-instance" in the
// user's cache folder ($XDG_CACHE_HOME, else ~/.cache).
InstanceOptions DefaultInstanceOptions();

Result<InstanceStart> StartInstance(const InstanceOptions& options, const InstanceMessage& mine);

}  // namespace holvane::desktop
