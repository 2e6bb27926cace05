/*
 * Fills the shared record from environment settings, each with a fallback, and picks the secret
 * store for methods. credentialStore goes through clientStateDir, so a record with an empty
 * stateDir still reaches the default folder.
 */
#include "holvane-desktop-bridge/bridge.h"

#include <cstdlib>

#include "base/build_settings.h"
#include "base/strings.h"
#include "holvane-desktop-bridge/credential_resilient.h"
#include "ipc/paths.h"
#include "wg/keypair.h"

namespace holvane::bridge {

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  // getenv returns null for an unset name, which string_view must not be built from. A value of
  // only blanks also ends up empty and takes the fallback.
  std::string_view trimmed = value == nullptr ? std::string_view() : TrimUnicodeSpace(value);
  return trimmed.empty() ? fallback : std::string(trimmed);
}

std::unique_ptr<Bridge> NewBridge() {
  auto b = std::make_unique<Bridge>();
  b->controlURL = envOr(kControlURLEnv, kDefaultControlURL);
  b->serviceURL = envOr(kServiceURLEnv, kDefaultServiceURL);
  b->socketPath = envOr(kDaemonSocketEnv, ipc::DefaultSocketPath());
  b->stateDir = wg::DefaultStateDir();
  RegisterMethods(b->methods);
  return b;
}

std::string clientStateDir(const Bridge& b) { return b.stateDir.empty() ? wg::DefaultStateDir() : b.stateDir; }

std::shared_ptr<CredentialStore> credentialStore(const Bridge& b) {
  if (b.credentials) return b.credentials;
  return newCredentialStore(clientStateDir(b));
}

}  // namespace holvane::bridge
