// The store the bridge uses: the vault first, the files when the vault
// refuses, so that a session without a working vault still keeps the user
// signed in.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "holvane-desktop-bridge/credential_store.h"

namespace holvane::bridge {

class ResilientCredentialStore final : public CredentialStore {
 public:
  ResilientCredentialStore(std::unique_ptr<CredentialStore> primary, std::unique_ptr<CredentialStore> fallback)
      : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

  // Succeeds when either store deleted the entry. When both fail: not found
  // when neither held it, the primary's error when only the fallback did
  // not hold it, and the fallback's error otherwise.
  Result<void> Delete(std::string_view service, std::string_view user) override;
  // The primary's secret, or else whatever the fallback answers.
  Result<std::string> Get(std::string_view service, std::string_view user) override;
  // Into the primary, then the fallback's copy is deleted so only one copy
  // exists. When the primary refuses, its own older copy is deleted (it
  // would otherwise shadow the new secret in every Get) and the fallback
  // takes the secret.
  Result<void> Set(std::string_view service, std::string_view user, std::string_view password) override;

 private:
  std::unique_ptr<CredentialStore> primary_;
  std::unique_ptr<CredentialStore> fallback_;
};

// The vault over files in <stateDir>/credentials.
std::unique_ptr<CredentialStore> newCredentialStore(const std::string& stateDir);

}  // namespace holvane::bridge
