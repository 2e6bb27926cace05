// Sign-in and sign-out: the five auth methods, and the ways in which they
// make sure this computer is enrolled as a device, through the daemon or,
// when it cannot be reached, by enrolling over HTTPS here.
//
// Sign-in happens in the control plane's pages. auth.begin stores a PKCE
// verifier and hands out the pages' links with its challenge; auth.magic
// asks for an e-mailed link with the same challenge; either way the pages
// end in a one-time code, which auth.exchange trades with the stored
// verifier for the access token. The verifier stays in the store until
// then, so a sign-in begun before a restart of the bridge can be finished
// after it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "holvane-desktop-bridge/bridge.h"
#include "holvane-desktop-bridge/methods.h"

namespace holvane::bridge {

// The control plane's sign-in routes.
inline constexpr std::string_view kMagicLinkPath = "/api/auth/desktop/magic";
inline constexpr std::string_view kCodeExchangePath = "/api/auth/desktop/exchange";
// Followed by the provider's name, then "?code_challenge=" and the challenge.
inline constexpr std::string_view kProviderSignInPath = "/api/auth/desktop/oauth/";
inline constexpr std::string_view kProfilePath = "/api/me";

extern const Error kErrEmailRequired;            // "email required"
extern const Error kErrStartLoginAgain;          // "start login again": auth.magic without a verifier
extern const Error kErrLoginSessionExpired;      // "login session expired": auth.exchange without one
extern const Error kErrInvalidLoginResponse;     // "invalid login response"
extern const Error kErrInvalidDeviceCredential;  // "invalid device credential"

// The magic-link reply as the method's result: {"expires_in", "retry_after",
// "sent": true}, both numbers JSON integers above 0 (not 3.0, not 3e0);
// anything else is kErrInvalidLoginResponse.
Result<Value> decodeMagicResponse(std::string_view body);

// GET /api/me with `accessToken`, no trade: the whole reply as one JSON
// value (an empty or undecodable body fails with the reader's text).
Result<Value> fetchProfile(Bridge& b, std::string_view accessToken);

// An access token from the daemon's device session (RefreshSession),
// stored as the account's; kErrCredentialNotFound when the daemon cannot
// be reached, the call's failure as it came otherwise.
Result<std::string> exchangeDaemonSession(Bridge& b);

// When the profile names its user and the daemon is reachable but not
// enrolled, enrols it for that user under this computer's host name.
// Best effort: every failure is dropped.
void ensureDaemonEnrollment(Bridge& b, std::string_view accessToken, const Value& profile);

// device.token of the state directory into the store as the device token,
// when it holds one (kErrInvalidDeviceCredential otherwise).
Result<void> cacheDeviceCredentialFromDisk(Bridge& b);

// auth.status: {"authenticated": true, "profile": ...} with the stored
// access token, else with one traded from the device token or the daemon's
// session; {"authenticated": false} when there is nothing to sign in with.
Result<Value> authStatus(Bridge& b);

}  // namespace holvane::bridge
