// The account's tokens: the stored access token, and the trade of the
// device token for a fresh one at the control plane.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "holvane-desktop-bridge/bridge.h"

namespace holvane::bridge {

// The credential-store accounts of the two tokens and of the PKCE verifier
// of a sign-in under way (service kCredentialService).
inline constexpr std::string_view kAccessTokenAccount = "account-jwt";
inline constexpr std::string_view kDeviceTokenAccount = "device-token";
inline constexpr std::string_view kVerifierAccount = "desktop-pkce-verifier";

// Where device enrolment leaves the device token, in the state directory.
inline constexpr std::string_view kDeviceTokenFile = "device.token";

// The control plane's trade of a device token for an access token.
inline constexpr std::string_view kDeviceLoginPath = "/api/auth/device";

// The trade's reply holds no access token.
extern const Error kErrInvalidDeviceLogin;  // "invalid device login response"

// The stored access token, or the store's error (kErrCredentialNotFound
// when there is none).
Result<std::string> token(Bridge& b);

// Whether `text` can be a device token: it begins with kDeviceTokenPrefix.
// Nothing else is ever sent or stored as one.
bool isDeviceToken(std::string_view text);

// device.token in the state directory, blanks trimmed from both ends;
// kErrCredentialNotFound when there is no such file, the read's error for
// any other failure.
Result<std::string> deviceTokenFromDisk(const Bridge& b);

// Trades the device token for a new access token, under authMu for the
// whole of it. The device token is the stored one, else device.token in
// the state directory (blanks trimmed; a missing file is
// kErrCredentialNotFound). A token that is not a device token (without
// kDeviceTokenPrefix) is kErrCredentialNotFound too, and is never sent.
// After the trade the device token is stored (so one found only in the
// file is copied into the store), then the access token; the new access
// token is returned.
Result<std::string> exchangeStoredDeviceCredential(Bridge& b);

}  // namespace holvane::bridge
