/*
 * Reads the bridge's account credentials and renews the access token by trading in the device
 * token. The exchange picks a device token, checks its prefix, posts it to the control plane and
 * writes both tokens to the credential store before it returns. It writes neither until the reply
 * has yielded a non-empty token.
 */
#include "holvane-desktop-bridge/tokens.h"

#include <cerrno>
#include <filesystem>

#include "base/constants.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "base/sys_error.h"
#include "holvane-desktop-bridge/api.h"
#include "holvane-desktop-bridge/credential_store.h"

namespace holvane::bridge {

const Error kErrInvalidDeviceLogin = Error::Named("invalid device login response");

namespace {

// The device token to trade: the stored one as it is, else the file's.
Result<std::string> storedDeviceToken(Bridge& b, CredentialStore& store) {
  // Whatever error Get gives leads to the file, and that error is dropped. A stored value that
  // lacks the prefix still wins over the file, so the exchange then ends in
  // kErrCredentialNotFound.
  if (auto stored = store.Get(kCredentialService, kDeviceTokenAccount)) return stored;
  return deviceTokenFromDisk(b);
}

}  // namespace

Result<std::string> token(Bridge& b) { return credentialStore(b)->Get(kCredentialService, kAccessTokenAccount); }

bool isDeviceToken(std::string_view text) { return text.starts_with(kDeviceTokenPrefix); }

Result<std::string> deviceTokenFromDisk(const Bridge& b) {
  auto file = ReadWholeFile(std::filesystem::path(clientStateDir(b)) / kDeviceTokenFile);
  if (!file) {
    if (ErrnoOf(file.error()) == ENOENT) return Fail(kErrCredentialNotFound);
    return Fail(file.error());
  }
  return std::string(TrimUnicodeSpace(*file));
}

Result<std::string> exchangeStoredDeviceCredential(Bridge& b) {
  std::lock_guard lk(b.authMu);
  auto store = credentialStore(b);

  auto deviceToken = storedDeviceToken(b, *store);
  if (!deviceToken) return Fail(deviceToken.error());
  if (!isDeviceToken(*deviceToken)) return Fail(kErrCredentialNotFound);

  auto reply = api(b, "POST", b.controlURL, kDeviceLoginPath, "", nlohmann::json{{"device_token", *deviceToken}});
  if (!reply) return Fail(reply.error());
  auto texts = replyTexts(*reply, {"token"});
  // An empty text is refused here, since once stored it would make token() succeed with nothing in
  // it.
  if (!texts || texts->at(0).empty()) return Fail(kErrInvalidDeviceLogin);
  const std::string& access = texts->at(0);

  // The device token goes first: if the second write fails, a later call can still trade it.
  if (auto stored = store->Set(kCredentialService, kDeviceTokenAccount, *deviceToken); !stored) {
    return Fail("store device credential", stored.error());
  }
  if (auto stored = store->Set(kCredentialService, kAccessTokenAccount, access); !stored) {
    return Fail("store account credential", stored.error());
  }
  return access;
}

}  // namespace holvane::bridge
