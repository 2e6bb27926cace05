/*
 * Layers two credential stores and makes one answer of their two results. Set leaves a secret with
 * the first store that takes it and asks the other to drop its copy, which is what lets Get trust
 * the primary's answer before it looks at the fallback.
 */
#include "holvane-desktop-bridge/credential_resilient.h"

#include <filesystem>

#include "holvane-desktop-bridge/credential_file.h"
#include "holvane-desktop-bridge/credential_vault.h"

namespace holvane::bridge {

Result<void> ResilientCredentialStore::Delete(std::string_view service, std::string_view user) {
  // Both deletions run before either result is judged, so a failing primary does not leave the
  // fallback's copy untouched.
  auto primary = primary_->Delete(service, user);
  auto fallback = fallback_->Delete(service, user);
  if (primary || fallback) return Ok();
  bool primaryMissing = primary.error().Is(kErrCredentialNotFound);
  bool fallbackMissing = fallback.error().Is(kErrCredentialNotFound);
  if (primaryMissing && fallbackMissing) return Fail(kErrCredentialNotFound);
  if (fallbackMissing) return Fail(primary.error());
  return Fail(fallback.error());
}

Result<std::string> ResilientCredentialStore::Get(std::string_view service, std::string_view user) {
  // Any primary error leads on to the fallback, a timeout as much as a missing entry.
  if (auto secret = primary_->Get(service, user)) return secret;
  return fallback_->Get(service, user);
}

Result<void> ResilientCredentialStore::Set(std::string_view service, std::string_view user, std::string_view password) {
  if (primary_->Set(service, user, password)) {
    (void)fallback_->Delete(service, user);
    return Ok();
  }
  (void)primary_->Delete(service, user);
  // The caller sees this result alone; why the primary refused is dropped.
  return fallback_->Set(service, user, password);
}

std::unique_ptr<CredentialStore> newCredentialStore(const std::string& stateDir) {
  return std::make_unique<ResilientCredentialStore>(
      std::make_unique<OSCredentialStore>(),
      std::make_unique<FileCredentialStore>(std::filesystem::path(stateDir) / "credentials"));
}

}  // namespace holvane::bridge
