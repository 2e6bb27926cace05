// Helpers shared by the bridge's tests that run the real program against
// the stand-ins: its environment (a private home and state folder, the
// servers' URLs, the test CA, no session bus and no daemon), the private
// files its credential store falls back to, and requests in both modes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/private_file.h"
#include "holvane-desktop-bridge/credential_file.h"
#include "holvane-desktop-bridge/credential_store.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"

namespace holvane::bridge::testing {

// For a fixture's SetUpTestSuite, before any thread starts: the programs
// the tests start trust the test CA, and never find the session bus of the
// machine's own user (whose vault they would write to); their secrets go
// to the files.
inline void PrepareProcess() {
  testsupport::TestCA::Shared().TrustForProcess();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

class BridgeRun {
 public:
  // `overrides` replace members of Env(): a daemon's ClientEnv(), so that
  // the program finds that daemon and shares its state directory.
  BridgeRun(std::string controlURL, std::string serviceURL, std::map<std::string, std::string> overrides = {})
      : controlURL_(std::move(controlURL)), serviceURL_(std::move(serviceURL)), overrides_(std::move(overrides)) {
    if (!overrides_.contains("XDG_STATE_HOME")) std::filesystem::create_directories(StateDir());
  }

  // The program's home folder (without a Downloads folder until a test
  // makes one).
  std::string Home() const { return tmp_.Path(); }

  // The state directory the program computes from XDG_STATE_HOME.
  std::string StateDir() const { return Env().at("XDG_STATE_HOME") + "/holvane"; }

  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {
        {"HOME", tmp_.Path()},
        {"XDG_STATE_HOME", tmp_.Join("state")},
        {"XDG_CONFIG_HOME", tmp_.Join("config")},
        // No bus socket here: the vault is unavailable.
        {"XDG_RUNTIME_DIR", tmp_.Path()},
        {"HOLVANE_CONTROL_URL", controlURL_},
        {"HOLVANE_SERVICE_URL", serviceURL_},
        // Nothing listens here unless a test starts a daemon of its own.
        {"HOLVANE_DAEMON_SOCKET", tmp_.Join("daemon.sock")},
    };
    for (const auto& [k, v] : overrides_) env[k] = v;
    return env;
  }

  // Where the program looks for the daemon and for the IPC key.
  std::string DaemonSocket() const { return Env().at("HOLVANE_DAEMON_SOCKET"); }
  std::string IPCKeyFile() const { return Env().at("XDG_CONFIG_HOME") + "/holvane/ipc.key"; }

  // The files the program keeps its secrets in without a vault.
  FileCredentialStore Store() const { return FileCredentialStore(StateDir() + "/credentials"); }
  void Put(std::string_view account, std::string_view secret) const {
    auto stored = Store().Set(kCredentialService, account, secret);
    if (!stored) ADD_FAILURE() << "store " << account << ": " << stored.error().Text();
  }
  std::optional<std::string> Stored(std::string_view account) const {
    auto got = Store().Get(kCredentialService, account);
    if (!got) return std::nullopt;
    return *got;
  }
  void WriteDeviceTokenFile(std::string_view content) const {
    auto written = WritePrivateFile(StateDir() + "/device.token", content);
    if (!written) ADD_FAILURE() << written.error().Text();
  }

  // One request in single-request mode: its response line without the
  // line feed, or "" when the program wrote none within `timeout`.
  std::string Once(const std::string& request, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    testsupport::ChildProcess p(BRIDGE_PATH, {"-once", request}, Env());
    p.Wait(timeout);
    auto lines = p.StdoutLines();
    return lines.empty() ? "" : lines.front();
  }

  // The line loop, its standard input piped.
  std::unique_ptr<testsupport::ChildProcess> Serve() const {
    return std::make_unique<testsupport::ChildProcess>(BRIDGE_PATH, std::vector<std::string>{}, Env(),
                                                       testsupport::Stdin::kPipe);
  }

 private:
  std::string controlURL_, serviceURL_;
  std::map<std::string, std::string> overrides_;
  testsupport::TempDir tmp_{"hvbr"};
};

// Serves `lines` at once, then the end of input; the answer lines once the
// program has exited (with status 0, else a failure).
inline std::vector<std::string> ServeAll(const BridgeRun& run, const std::vector<std::string>& lines) {
  auto p = run.Serve();
  for (const auto& line : lines) EXPECT_TRUE(p->Write(line + "\n"));
  p->CloseStdin();
  EXPECT_EQ(p->Wait(std::chrono::seconds(60)), 0);
  return p->StdoutLines();
}

// Writes one request line to a serving bridge and waits for its answer,
// the program's next output line.
inline std::string Call(testsupport::ChildProcess& p, const std::string& line) {
  size_t before = p.StdoutLineCount();
  if (!p.Write(line + "\n") || !p.WaitForLines(before + 1)) return "";
  return p.StdoutLines()[before];
}

}  // namespace holvane::bridge::testing
