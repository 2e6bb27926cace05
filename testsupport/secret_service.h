// A Secret Service of the test's own: dbus-run-session with a private bus
// at <dir>/run/bus, running gnome-keyring-daemon (the secrets component
// only) whose login collection is created and unlocked with a test
// password read on its standard input. HOME and the XDG folders point
// inside `dir`, and the bus offers no activatable services, so nothing of
// the developer's own session or keyring is ever reached.
//
// The keyring and the bus are stopped when the object goes, also when they
// were paused: the keyring by its process id, and what is left of the
// session with its process group (child_process.h), also when the test
// process dies first.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/child_process.h"

namespace holvane::testsupport {

class SecretServiceSession {
 public:
  // The programs the session needs that this machine lacks (empty when all
  // are there): a test skips itself naming them.
  static std::vector<std::string> MissingPrograms();

  // Starts the session in `dir` (which must exist) and waits until the
  // default collection answers; see Ready().
  explicit SecretServiceSession(const std::string& dir);
  ~SecretServiceSession();
  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;

  // True when the service came up; Error() says what went wrong otherwise.
  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }

  // "unix:path=<dir>/run/bus".
  std::string BusAddress() const { return "unix:path=" + runtimeDir_ + "/bus"; }
  // The environment of a program that should use this session.
  std::map<std::string, std::string> Env() const;

  // Stops and resumes the keyring (SIGSTOP, SIGCONT): its bus stays up, but
  // calls to the Secret Service get no answer while it is paused. False when
  // the keyring no longer runs (and so nothing was signalled).
  [[nodiscard]] bool Pause();
  [[nodiscard]] bool Resume();

  // The secret stored under these attributes ("service", "Holvane
  // Desktop", "account", ...), as `secret-tool lookup` finds it; nothing
  // when it finds none.
  std::optional<std::string> Lookup(const std::vector<std::string>& attributes) const;

 private:
  bool waitUntilReady();
  bool signalKeyring(int sig);
  void stop();

  std::string dir_;
  std::string runtimeDir_;
  std::unique_ptr<ChildProcess> session_;  // dbus-run-session
  pid_t keyringPid_ = -1;
  bool ready_ = false;
  std::string error_;
};

}  // namespace holvane::testsupport
