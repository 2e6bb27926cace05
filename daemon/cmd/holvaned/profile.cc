// This device's account: the local profile in profile.json, enrolment for
// a user, and unenrolment. Enrolled means a device token exists; the
// profile only adds the ids, and never decides the key or the enrolment.
#include <fmt/format.h>
#include <stdio.h>

#include <cerrno>
#include <filesystem>

#include "base/private_file.h"
#include "base/strings.h"
#include "base/sys_error.h"
#include "client/enroll.h"
#include "holvaned/constants.h"
#include "holvaned/credentials.h"
#include "holvaned/daemon.h"

namespace holvane::daemon {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProfileFile = "profile.json";

// What unenrolment removes, in this order.
constexpr const char* kAccountFiles[] = {"device.token", kProfileFile, "token"};

}  // namespace

ipc::LocalProfile Daemon::localProfile() {
  ipc::LocalProfile p;
  // A profile that cannot be read or decoded adds nothing.
  if (auto content = ReadWholeFile(fs::path(stateDir) / kProfileFile)) {
    if (auto stored = ipc::FromJsonText<ipc::LocalProfile>(*content)) p = std::move(*stored);
  }
  p.PublicKey = peerKey();
  p.Enrolled = !loadDeviceToken(stateDir).empty();
  return p;
}

Result<ipc::LocalProfile> Daemon::enrollLocalDevice(const Context& ctx, const std::string& accessToken,
                                                    const std::string& userID, const std::string& deviceName) {
  std::string token(TrimUnicodeSpace(accessToken));
  std::string user(TrimUnicodeSpace(userID));
  std::string name(TrimUnicodeSpace(deviceName));
  if (token.empty() || user.empty()) return Fail(Error("access_token and user_id required"));
  if (name.size() > kMaxDeviceNameBytes) return Fail(Error("device_name too long"));

  // From the check of the current profile to the stored new one, so that a
  // second enrolment sees the first one's outcome.
  std::lock_guard lk(enrollMu);
  ipc::LocalProfile current = localProfile();
  if (current.Enrolled) {
    if (!current.UserID.empty() && current.UserID != user) {
      return Fail(Error("device is enrolled to another account"));
    }
    return current;
  }

  auto enrolled = client::EnrollDevice(ctx, nullptr, controlURL, stateDir, token, name);
  if (!enrolled) return Fail("enroll device", enrolled.error());

  ipc::LocalProfile p;
  p.PublicKey = peerKey();
  p.Enrolled = true;
  p.DeviceID = enrolled->ID;
  p.DeviceName = enrolled->Name;
  p.UserID = user;
  auto text = ipc::ToJsonText(p);
  if (!text) return Fail("store local profile", text.error());
  if (auto stored = ReplacePrivateFile(fs::path(stateDir) / kProfileFile, *text); !stored) {
    return Fail("store local profile", stored.error());
  }
  return p;
}

Result<void> Daemon::unenrollLocalDevice() {
  // Read without the lock; disconnect takes it (and stops voice).
  if (vpnActive) disconnect();
  for (const char* name : kAccountFiles) {
    fs::path path = fs::path(stateDir) / name;
    if (::remove(path.c_str()) != 0 && errno != ENOENT) {
      int e = errno;
      return Fail(
          Error::WithCause(fmt::format("remove {}: {}", name, ErrnoText(e)), SysError("remove", path.string(), e)));
    }
  }
  return Ok();
}

}  // namespace holvane::daemon
