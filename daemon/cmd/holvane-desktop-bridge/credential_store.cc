/*
 * Defines the error by which callers recognise an absent entry.
 */
#include "holvane-desktop-bridge/credential_store.h"

namespace holvane::bridge {

const Error kErrCredentialNotFound = Error::Named("credential not found");

}  // namespace holvane::bridge
