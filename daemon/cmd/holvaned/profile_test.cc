// The local profile, enrolment for a user and unenrolment, against the
// stand-in control plane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "holvaned/testing.h"

namespace holvane::daemon {
namespace {

using ::testing::StartsWith;
using testsupport::ControlPlane;

// The helpers send enrolments through the daemon and count those that reach the control plane. The
// count separates answers the daemon gave from its own files from answers it had to ask for.
class Profile : public testing::DaemonTest {
 protected:
  // The defaults are an enrolment that succeeds, so a test names only what it varies. The user
  // comes first here, while enrollLocalDevice takes the token first.
  Result<ipc::LocalProfile> enrol(const std::string& user = ControlPlane::kUserID, const std::string& name = "lab",
                                  const std::string& token = ControlPlane::kUserToken) {
    return d_.enrollLocalDevice(Context::Background(), token, user, name);
  }
  size_t enrolRequests() { return server_.RequestsTo("POST", "/api/devices/enroll").size(); }

  // Permission bits only. A file that is missing gives 0, so a comparison with 0600 fails for it
  // as well.
  static unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
};

// The file adds the ids; the key and the enrolment come from the daemon.
TEST_F(Profile, TheFileNeverDecidesTheKeyOrTheEnrolment) {
  // The stored key and the enrolled flag are both wrong, and there is no device token yet. The ids
  // must be taken over while the key and the flag are replaced; the unknown member "x" must not
  // spoil the decoding.
  writeState("profile.json",
             R"({"public_key":"other","enrolled":true,"device_id":"dev-9","device_name":"pc","user_id":"u9","x":1})");
  ipc::LocalProfile p = d_.localProfile();
  EXPECT_EQ(p, (ipc::LocalProfile{d_.peerKey(), false, "dev-9", "pc", "u9"}));

  writeState("device.token", "hv_abc\n");
  EXPECT_TRUE(d_.localProfile().Enrolled);

  // Cut-off text, a member of the wrong type and an array instead of an object. Each fails to
  // decode as a whole, so no ids are taken over, while Enrolled stays true because the token
  // written above is still there.
  for (const char* broken : {"{", R"({"device_id":7})", "[]"}) {
    writeState("profile.json", broken);
    EXPECT_EQ(d_.localProfile(), (ipc::LocalProfile{d_.peerKey(), true, "", "", ""})) << broken;
  }
}

TEST_F(Profile, EnrolmentStoresTheProfile) {
  // The blanks around the name are trimmed and those inside are kept. The characters within are
  // ones the JSON writer escapes, which the file's text is checked for below.
  auto p = enrol(ControlPlane::kUserID, "  lab <&>\u2028x ");
  ASSERT_TRUE(p) << p.error().Text();
  auto devices = control_.Devices();
  ASSERT_EQ(devices.size(), 1u);
  // Device id and name come from the control plane's answer, the user id from the caller's
  // argument.
  EXPECT_EQ(*p, (ipc::LocalProfile{d_.peerKey(), true, devices[0].id, "lab <&>\u2028x", "user-1"}));
  EXPECT_EQ(devices[0].publicKey, d_.peerKey());
  EXPECT_EQ(readState("device.token"), devices[0].deviceToken + "\n");
  // Compact, in member order, with the writer's escapes.
  EXPECT_EQ(readState("profile.json"), R"({"public_key":")" + d_.peerKey() + R"(","enrolled":true,"device_id":")" +
                                           devices[0].id +
                                           R"(","device_name":"lab \u003c\u0026\u003e\u2028x","user_id":"user-1"})");
  // Both files must be readable and writable by their owner alone.
  EXPECT_EQ(mode(state_ / "profile.json"), 0600u);
  EXPECT_EQ(mode(state_ / "device.token"), 0600u);
  EXPECT_EQ(d_.localProfile(), *p);
  // Nothing is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(state_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("profile.json.")) << entry.path();
  }
}

TEST_F(Profile, EnrollingAgain) {
  ASSERT_TRUE(enrol());
  ipc::LocalProfile first = d_.localProfile();

  // The same user again gets the stored profile back: the new name is ignored and the request
  // count stays at 1.
  auto same = enrol(ControlPlane::kUserID, "other name");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, first);
  EXPECT_EQ(enrolRequests(), 1u);

  // The stored user id differs, so the daemon refuses before it asks the control plane, and the
  // stored profile is left as it was.
  auto other = enrol("user-2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "device is enrolled to another account");
  EXPECT_EQ(enrolRequests(), 1u);
  EXPECT_EQ(d_.localProfile(), first);
}

// A device token without profile.json: enrolled, for any user.
TEST_F(Profile, EnrolledWithoutAProfile) {
  writeState("device.token", "hv_abc\n");
  // With no stored user id there is nothing to compare, so any user is accepted. The current
  // profile is returned as it is and none is written, so the user id stays empty.
  auto p = enrol("anyone");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, (ipc::LocalProfile{d_.peerKey(), true, "", "", ""}));
  EXPECT_EQ(enrolRequests(), 0u);
  EXPECT_FALSE(stateHas("profile.json"));
}

// The cases share one daemon, so the one that succeeds must come last: once a device token exists,
// a valid call returns the current profile and the refused token would never be sent.
TEST_F(Profile, EnrolmentChecks) {
  const std::string eighty(80, 'n');
  std::string threeByte;
  // The limit counts bytes, not characters: 27 characters of three bytes each make 81 and are too
  // many.
  for (int i = 0; i < 27; i++) threeByte += "\u4e2d";  // 81 bytes
  struct Case {
    const char* name;
    std::string token, user, device;
    std::string want;  // "" for success
  } cases[] = {
      {"no access token", " \t", "user-1", "lab", "access_token and user_id required"},
      {"no user id", ControlPlane::kUserToken, "  ", "lab", "access_token and user_id required"},
      {"81 bytes", ControlPlane::kUserToken, "user-1", eighty + "n", "device_name too long"},
      {"27 three-byte characters", ControlPlane::kUserToken, "user-1", threeByte, "device_name too long"},
      {"a token the control plane refuses", "nobody", "user-1", "lab",
       "enroll device: control returned 401: unauthorized"},
      {"80 bytes, blanks around", " " + std::string(ControlPlane::kUserToken) + " ", "user-1", " " + eighty + " ", ""},
  };
  for (const auto& c : cases) {
    auto got = d_.enrollLocalDevice(Context::Background(), c.token, c.user, c.device);
    EXPECT_EQ(got ? "" : got.error().Text(), c.want) << c.name;
    if (!c.want.empty()) {
      // A failed enrolment must leave neither file, or the next case would find the device
      // enrolled.
      EXPECT_FALSE(stateHas("device.token")) << c.name;
      EXPECT_FALSE(stateHas("profile.json")) << c.name;
    }
  }
  EXPECT_EQ(enrolRequests(), 2u);  // the refused token and the last case
  // With its blanks the name was 82 bytes long. It passes because trimming comes before the length
  // check, and the trimmed form is what gets stored.
  EXPECT_EQ(d_.localProfile().DeviceName, eighty);
}

// The device token stays when the profile cannot be stored.
TEST_F(Profile, ProfileThatCannotBeStored) {
  // A directory in the file's place makes the final rename fail. By then client::EnrollDevice has
  // already stored the token, so the device counts as enrolled, only without ids.
  std::filesystem::create_directory(state_ / "profile.json");
  auto p = enrol();
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Text(), StartsWith("store local profile: rename " + path("profile.json") + ": "));
  EXPECT_TRUE(stateHas("device.token"));
}

TEST_F(Profile, Unenrolment) {
  // Files that do not exist are skipped, so unenrolling twice or without an enrolment succeeds.
  EXPECT_TRUE(d_.unenrollLocalDevice());  // nothing to remove

  ASSERT_TRUE(enrol());
  // Enrolment does not write this one, so it is put there by hand to check that the third name is
  // removed too.
  writeState("token", "jwt\n");
  ASSERT_TRUE(d_.unenrollLocalDevice());
  for (const char* f : {"device.token", "profile.json", "token"}) EXPECT_FALSE(stateHas(f)) << f;
  // The key file is not among the files removed, so it outlives the account.
  EXPECT_TRUE(stateHas("wg.key"));
  EXPECT_FALSE(d_.localProfile().Enrolled);

  // A path that cannot be removed stops it there.
  writeState("device.token", "hv_abc\n");
  // The directory needs something inside, because remove() would delete an empty one and nothing
  // would fail.
  std::filesystem::create_directories(state_ / "profile.json" / "inside");
  writeState("token", "jwt\n");
  auto stuck = d_.unenrollLocalDevice();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().Text(), "remove profile.json: directory not empty");
  // Removal goes in the order device.token, profile.json, token. The failure at the second leaves
  // the first gone and the third in place.
  EXPECT_FALSE(stateHas("device.token"));
  EXPECT_TRUE(stateHas("token"));
}

}  // namespace
}  // namespace holvane::daemon
