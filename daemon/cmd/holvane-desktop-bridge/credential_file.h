// Secrets as private files: the store that takes over when the vault
// refuses. One file per entry directly in `dir` (the state directory's
// "credentials" folder), holding the secret and a line feed. The folder is
// 0700 and each file 0600; a file is replaced whole through a temporary
// ".credential-XXXXXX" file and a rename, so a reader sees the old or the
// new secret and never a part.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "holvane-desktop-bridge/credential_store.h"

namespace holvane::bridge {

// The prefix of a temporary file during a write.
inline constexpr std::string_view kCredentialTempPrefix = ".credential-";

class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The entry's file: 64 lower-case hexadecimal digits of SHA-256 over the
  // service name, one zero byte and the account, no extension.
  std::filesystem::path path(std::string_view service, std::string_view user) const;

  Result<void> Delete(std::string_view service, std::string_view user) override;
  // The file's content with white space trimmed from both ends; an empty
  // result reads as not found, so a secret never begins or ends with blanks.
  Result<std::string> Get(std::string_view service, std::string_view user) override;
  Result<void> Set(std::string_view service, std::string_view user, std::string_view password) override;

 private:
  std::filesystem::path dir_;
};

}  // namespace holvane::bridge
