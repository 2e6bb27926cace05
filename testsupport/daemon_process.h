// The real holvaned started by a test as a user starts it, with a state
// folder, IPC socket and IPC key of its own in a private folder, talking to
// the control plane the test names (the stand-in over HTTPS, trusted
// through SSL_CERT_FILE).
#pragma once

#include <signal.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace holvane::testsupport {

class DaemonProcess {
 public:
  // Every member but the program may be left out (designated
  // initializers name the ones a test sets).
  struct Options {
    std::string binary;        // the holvaned program
    std::string controlURL{};  // empty: the daemon's default
    // Added to the test's environment. HOLVANE_DEVICE_TOKEN and
    // HOLVANE_DAEMON_JWT are emptied unless given here, so that the test's
    // own environment never signs the daemon in.
    std::map<std::string, std::string> env{};
    std::vector<std::string> args{};  // further options
    // The network namespace to run it in (through `ip netns exec`, which
    // leaves the pid the daemon's own); empty: the test's.
    std::string netns{};
    // The private folder to use, kept afterwards (a daemon started again
    // on the same state); empty: a new one, removed with this object.
    std::string folder{};
    // Its limit on open descriptors, soft and hard alike (through prlimit,
    // which leaves the pid the daemon's own); none: the test's.
    std::optional<uint64_t> descriptorLimit{};
    // A hard limit above that soft one, which the daemon may raise its
    // own to; none: the same as the soft one.
    std::optional<uint64_t> descriptorHardLimit{};
  };

  // Starts the daemon; Ready() tells whether it came up.
  explicit DaemonProcess(Options options);
  // Ends it with SIGTERM if it still runs.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // True once it logged that it serves (waits for it, up to 30 s).
  bool Ready();

  const std::string& Folder() const { return folder_; }
  std::string StateDir() const { return StateDirIn(folder_); }
  std::string Socket() const { return SocketIn(folder_); }
  std::string KeyFile() const { return KeyFileIn(folder_); }
  // Where a daemon started on `folder` keeps them. It finds its state
  // directory by the default rule, from XDG_STATE_HOME, as a client in
  // ClientEnv() does: the two share it.
  static std::string StateDirIn(const std::string& folder) { return folder + "/state/holvane"; }
  static std::string SocketIn(const std::string& folder) { return folder + "/run/holvaned.sock"; }
  static std::string KeyFileIn(const std::string& folder) { return folder + "/config/holvane/ipc.key"; }
  // The environment in which a client finds this daemon, its IPC key and
  // its state directory by their defaults.
  std::map<std::string, std::string> ClientEnv() const;

  ChildProcess& Process() { return *process_; }
  std::string Output() { return process_->Output(); }

  // Sends `sig` and waits for the exit status (nothing after `timeout`).
  std::optional<int> Stop(int sig = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::unique_ptr<TempDir> ownDir_;
  std::string folder_;
  std::unique_ptr<ChildProcess> process_;
  bool stopped_ = false;
};

}  // namespace holvane::testsupport
