#include "testsupport/secret_service.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "testsupport/programs.h"

namespace holvane::testsupport {

namespace {

using namespace std::chrono_literals;

// The keyring's password, typed on its standard input as a login would.
constexpr const char* kKeyringPassword = "holvane-test-keyring";

// How long the keyring may take to come up and to go (usually well under a
// second; generous for a loaded machine).
constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 10s;

// A session bus of its own: a socket at a fixed path, anyone may own and
// call anything, and no servicedir, so nothing is ever activated on it.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@RUNTIME@/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

const char* const kPrograms[] = {kDbusRunSessionProgram, kDbusSendProgram, kGnomeKeyringProgram, kSecretToolProgram,
                                 kShellProgram};

// The ids of a process's children.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

}  // namespace

std::vector<std::string> SecretServiceSession::MissingPrograms() {
  std::vector<std::string> missing;
  for (const char* path : kPrograms) {
    if (::access(path, X_OK) != 0) missing.push_back(path);
  }
  return missing;
}

SecretServiceSession::SecretServiceSession(const std::string& dir) : dir_(dir), runtimeDir_(dir + "/run") {
  if (auto missing = MissingPrograms(); !missing.empty()) {
    error_ = "missing program " + missing.front();
    return;
  }
  for (const char* sub : {"home", "data", "config", "cache", "run"}) {
    std::string path = dir_ + "/" + sub;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      error_ = "cannot create " + path;
      return;
    }
  }
  std::string config = kBusConfig;
  config.replace(config.find("@RUNTIME@"), 9, runtimeDir_);
  std::string configPath = dir_ + "/bus.conf";
  std::ofstream(configPath) << config;

  // The shell names the keyring's pid before becoming it.
  std::string keyring =
      std::string("echo keyring-pid=$$; exec ") + kGnomeKeyringProgram + " --foreground --unlock --components=secrets";
  session_ = std::make_unique<ChildProcess>(
      kDbusRunSessionProgram,
      std::vector<std::string>{"--config-file=" + configPath, "--", kShellProgram, "-c", keyring}, Env(), Stdin::kPipe);
  if (!session_->Started()) {
    error_ = "cannot start dbus-run-session";
    return;
  }
  session_->Write(kKeyringPassword);
  session_->CloseStdin();
  if (!session_->WaitForLines(1, std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit))) {
    error_ = "the session did not start: " + session_->Output();
    return;
  }
  std::string first = session_->StdoutLines().front();
  if (first.rfind("keyring-pid=", 0) != 0) {
    error_ = "unexpected output: " + first;
    return;
  }
  keyringPid_ = static_cast<pid_t>(std::atoi(first.c_str() + 12));
  ready_ = waitUntilReady();
}

SecretServiceSession::~SecretServiceSession() { stop(); }

std::map<std::string, std::string> SecretServiceSession::Env() const {
  return {
      {"HOME", dir_ + "/home"},
      {"XDG_DATA_HOME", dir_ + "/data"},
      {"XDG_CONFIG_HOME", dir_ + "/config"},
      {"XDG_CACHE_HOME", dir_ + "/cache"},
      {"XDG_RUNTIME_DIR", runtimeDir_},
      {"DBUS_SESSION_BUS_ADDRESS", BusAddress()},
      {"DISPLAY", ""},
  };
}

// Ready once the default alias names a collection: the login collection,
// made from the password, is there and unlocked.
bool SecretServiceSession::waitUntilReady() {
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    ChildProcess ask(kDbusSendProgram,
                     {"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                      "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                     Env());
    if (ask.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit)) == 0 &&
        ask.Stdout().find("/org/freedesktop/secrets/collection/") != std::string::npos) {
      return true;
    }
    if (session_->Wait(0ms)) {
      error_ = "the session ended: " + session_->Output();
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  error_ = "the secret service did not come up: " + session_->Output();
  return false;
}

// The keyring is signalled only while it is still the session's child: once
// it has ended its id may already belong to another process on the machine
// (ids wrap within minutes under load), another test's keyring or bus.
bool SecretServiceSession::signalKeyring(int sig) {
  if (keyringPid_ <= 0 || !session_) return false;
  for (pid_t child : childrenOf(session_->Pid())) {
    if (child == keyringPid_) return ::kill(keyringPid_, sig) == 0;
  }
  return false;
}

bool SecretServiceSession::Pause() { return signalKeyring(SIGSTOP); }

bool SecretServiceSession::Resume() { return signalKeyring(SIGCONT); }

std::optional<std::string> SecretServiceSession::Lookup(const std::vector<std::string>& attributes) const {
  std::vector<std::string> args = {"lookup"};
  args.insert(args.end(), attributes.begin(), attributes.end());
  ChildProcess tool(kSecretToolProgram, args, Env());
  if (tool.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit)) != 0) return std::nullopt;
  return tool.Stdout();
}

// The keyring ends on SIGTERM, and dbus-run-session then stops the bus and
// exits. If that fails, the session's process group (dbus-run-session, the
// bus and the keyring) is killed as the session goes.
void SecretServiceSession::stop() {
  if (!session_) return;
  (void)signalKeyring(SIGCONT);
  (void)signalKeyring(SIGTERM);
  (void)session_->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit));
  session_.reset();
}

}  // namespace holvane::testsupport
