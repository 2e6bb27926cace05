// Device enrolment: the control plane records this device's WireGuard
// public key under the signed-in user and hands back a device token, kept in
// the state directory's device.token.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "httpclient/client.h"

namespace holvane::client {

// The device as the control plane records it.
struct DeviceRecord {
  std::string ID;                    // "id"
  std::string PublicKey;             // "public_key"
  std::string Name;                  // "name"
  int64_t CreatedAt = 0;             // "created_at"
  std::optional<int64_t> LastUsed;   // "last_used", absent or null when none
  std::optional<int64_t> RevokedAt;  // "revoked_at", absent or null when none
};

// The enrolment reply: one flat object, the record's members beside
// "device_token".
struct EnrollResult : DeviceRecord {
  std::string DeviceToken;  // "device_token"
};

// Reads an enrolment reply. Absent and null members stay empty; a member of
// the wrong JSON type (a text for a number, a fraction for an integer) makes
// the whole reply unusable.
Result<EnrollResult> DecodeEnrollResult(const nlohmann::json& doc);

// Loads or creates wg.key in `stateDir`, enrols its public key under `name`
// (blanks trimmed) with the user's access token, checks the device token and
// writes it to device.token in `stateDir`. `httpClient` may be null (the
// default client; the call is still bounded by 15 s).
Result<EnrollResult> EnrollDevice(const Context& ctx, const httpclient::Client* httpClient, std::string_view controlURL,
                                  const std::string& stateDir, std::string_view userToken, std::string_view name);

// Writes `data` to `path` owner-only: missing folders made 0700, the file
// replaced through a 0600 temporary file beside it, synced and renamed. A
// write that fails (a full disk) leaves the file as it was, or no file,
// never a part of `data`: the token of a device just registered is not
// lost to an empty file that reads as "not enrolled".
Result<void> writePrivateFile(const std::string& path, std::string_view data);

}  // namespace holvane::client
