// The bridge record: the one process-wide state of holvane-desktop-bridge,
// built at start and shared by every request task.
//
// The settings at the top are set before the first request and only read
// afterwards. State that requests change lives further down, each part
// beside the mutex that guards it. The HTTP clients may be used by many
// tasks at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "client/daemon_client.h"
#include "holvane-desktop-bridge/credential_store.h"
#include "holvane-desktop-bridge/methods.h"
#include "httpclient/client.h"

namespace holvane::bridge {

// Overall limit of one JSON call to the control plane or the service API.
// File contents go through fileHTTP, which has none: an upload takes as
// long as the file needs.
inline constexpr Duration kHTTPTimeout = std::chrono::seconds(15);

// The environment settings, each read through envOr.
inline constexpr const char* kControlURLEnv = "HOLVANE_CONTROL_URL";
inline constexpr const char* kServiceURLEnv = "HOLVANE_SERVICE_URL";
inline constexpr const char* kDaemonSocketEnv = "HOLVANE_DAEMON_SOCKET";

struct Bridge {
  std::string controlURL;  // base URL of the control plane
  std::string serviceURL;  // base URL of the service API
  httpclient::Client http{httpclient::ClientOptions{kHTTPTimeout}};
  httpclient::Client fileHTTP;
  std::string socketPath;  // the daemon's IPC socket
  std::string stateDir;    // wg::DefaultStateDir(), taken once at start
  // A store to use in place of the real one; left empty by the program.
  std::shared_ptr<CredentialStore> credentials;

  std::mutex daemonMu;                     // guards daemon, and is held for a whole dial
  std::shared_ptr<client::Client> daemon;  // the cached daemon client, or none

  // Held for a whole device-token trade, so that trades run one at a time
  // and each stores the newest access token (tokens.cc).
  std::mutex authMu;

  // Every method by name; filled by RegisterMethods at start.
  MethodTable methods;
};

// The record as start-up builds it from the environment, with the full
// method table. Opens nothing and reads no file. The HTTP clients set up
// libcurl, so call this before any thread starts.
std::unique_ptr<Bridge> NewBridge();

// The environment value with Unicode white space trimmed from both ends,
// or `fallback` when that leaves nothing.
std::string envOr(const char* name, const std::string& fallback);

// The state directory for a method that needs one: stateDir, or the default
// one when stateDir is empty.
std::string clientStateDir(const Bridge& b);

// The store for a method's secrets: `credentials` when set, otherwise the
// vault over files in the state directory, built anew on every call so that
// no secret stays in memory between calls.
std::shared_ptr<CredentialStore> credentialStore(const Bridge& b);

}  // namespace holvane::bridge
