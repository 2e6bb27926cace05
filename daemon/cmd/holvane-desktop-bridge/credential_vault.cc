/*
 * Applies the size limits, then hands each operation to the vault namespace's functions with the
 * store's timeout. Delete makes two such calls, so it can take up to twice that timeout, while a
 * refused Set makes none.
 */
#include "holvane-desktop-bridge/credential_vault.h"

namespace holvane::bridge {

const Error kErrVaultUnavailable = Error::Named("credential vault unavailable");

Result<void> OSCredentialStore::Delete(std::string_view service, std::string_view user) {
  // Read first: a vault that cannot be read reports that, and an absent
  // entry reports not found, before anything is removed.
  if (auto existing = vault::Read(service, user, callTimeout_); !existing) return Fail(existing.error());
  // An entry that vanishes after the read makes Remove itself answer not found.
  return vault::Remove(service, user, callTimeout_);
}

Result<std::string> OSCredentialStore::Get(std::string_view service, std::string_view user) {
  return vault::Read(service, user, callTimeout_);
}

Result<void> OSCredentialStore::Set(std::string_view service, std::string_view user, std::string_view password) {
  if (password.size() > kVaultMaxSecretBytes) {
    return Failf("credential vault: secret of {} bytes is over the limit of {}", password.size(), kVaultMaxSecretBytes);
  }
  // This bound is exclusive, unlike the secret's: 511 bytes pass and 512 fail, so the message
  // names 511 as the limit.
  if (service.size() >= kVaultMaxServiceBytes) {
    return Failf("credential vault: service name of {} bytes is over the limit of {}", service.size(),
                 kVaultMaxServiceBytes - 1);
  }
  return vault::Write(service, user, password, callTimeout_);
}

std::string vault::TargetName(std::string_view service, std::string_view user) {
  std::string name(service);
  name.append(":").append(user);
  return name;
}

}  // namespace holvane::bridge
