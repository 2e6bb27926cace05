// The system's credential vault: the store the bridge asks first.
//
// OSCredentialStore holds what every system shares (the limits, Delete as a
// read then a removal); the vault namespace below is the seam to the
// system's own credential functions, one source file per system
// (credential_vault_secret_service.cc on Linux).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "holvane-desktop-bridge/credential_store.h"

namespace holvane::bridge {

// The limits of the desktop's first system (a generic credential's blob of
// at most 2,560 bytes, a target name under 512), applied on every system
// before the vault is asked, so that callers and tests see one split
// between vault and files everywhere. A refused secret goes to the files.
inline constexpr size_t kVaultMaxSecretBytes = 2560;
inline constexpr size_t kVaultMaxServiceBytes = 512;  // a service name must be shorter

// How long one vault call may take. A locked collection waits for an unlock
// prompt that nobody may answer, and a stopped vault never replies; after
// this the call fails and the files take over, well inside the desktop
// application's 30 s wait for a bridge call.
inline constexpr Duration kVaultCallTimeout = std::chrono::seconds(3);

// There is no vault to ask in this session (Linux: no session bus).
extern const Error kErrVaultUnavailable;

class OSCredentialStore final : public CredentialStore {
 public:
  // `callTimeout` bounds each vault call; tests that must not fall back on
  // a loaded machine give it more.
  explicit OSCredentialStore(Duration callTimeout = kVaultCallTimeout) : callTimeout_(callTimeout) {}

  Result<void> Delete(std::string_view service, std::string_view user) override;
  Result<std::string> Get(std::string_view service, std::string_view user) override;
  Result<void> Set(std::string_view service, std::string_view user, std::string_view password) override;

 private:
  Duration callTimeout_;
};

namespace vault {

// The name the vault shows for an entry: "Holvane Desktop:account-jwt".
std::string TargetName(std::string_view service, std::string_view user);

// The system's credential functions, each one call that fails once
// `timeout` has passed. Read and Remove give kErrCredentialNotFound when
// the vault holds no entry for the service and account; Write creates or
// replaces the entry with the secret's bytes as they are.
Result<std::string> Read(std::string_view service, std::string_view user, Duration timeout);
Result<void> Write(std::string_view service, std::string_view user, std::string_view secret, Duration timeout);
Result<void> Remove(std::string_view service, std::string_view user, Duration timeout);

}  // namespace vault

}  // namespace holvane::bridge
