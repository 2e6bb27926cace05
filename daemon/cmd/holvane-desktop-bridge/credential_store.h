// Where the bridge keeps its secrets: one secret per service name and
// account name, in the system's credential vault or in private files.
//
// The stores know nothing of what the secrets mean and keep nothing in
// memory between calls, so any number of request tasks may use one at once.
// credential_vault.h, credential_file.h and credential_resilient.h hold the
// three kinds; the bridge uses the resilient one (newCredentialStore).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace holvane::bridge {

// The service name of every entry the bridge keeps.
inline constexpr std::string_view kCredentialService = "Holvane Desktop";

// The store holds no secret for the service and account. Every store
// returns it (possibly wrapped); test with Is().
extern const Error kErrCredentialNotFound;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  virtual Result<void> Delete(std::string_view service, std::string_view user) = 0;
  virtual Result<std::string> Get(std::string_view service, std::string_view user) = 0;
  virtual Result<void> Set(std::string_view service, std::string_view user, std::string_view password) = 0;
};

}  // namespace holvane::bridge
