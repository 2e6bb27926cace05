/*
 * Runs signatures made by generated keys through the whole check: parse the configured key, parse
 * the signature, hash the package, then VerifyPackage. One table holds a valid case and variations
 * that each break a different rule, with the start of the expected message. Further tests cover
 * what the two parsers accept and refuse, and the key that a build carries by default.
 */
#include "updater/minisign.h"

#include <gtest/gtest.h>

#include "updater/package_signature.h"
#include "updater/testing.h"

namespace holvane::desktop::updater {
namespace {

using testing::SigningKey;

constexpr std::string_view kFile = "holvane-desktop-0.1.0-beta.11-linux-x86_64.tar.gz";
constexpr std::string_view kVersion = "0.1.0-beta.11";

// For the 20-byte package below the pieces are 10 and 10 bytes; for the tampered one of 21 bytes
// they are 10 and 11.
Digest digestOf(std::string_view data) {
  FileHasher h;
  // In two pieces, as a download hands them over.
  h.Update(data.substr(0, data.size() / 2));
  h.Update(data.substr(data.size() / 2));
  return h.Finish();
}

// The key pairs and the package are made once: minisign takes a moment.
class PackageSignatureTest : public ::testing::Test {
 protected:
  // Two separate keys, so that a well-formed signature by the wrong one can be tried. The tests
  // only read them, which is why sharing them is harmless.
  static void SetUpTestSuite() {
    key_ = new SigningKey();
    other_ = new SigningKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static SigningKey* key_;
  static SigningKey* other_;
};
SigningKey* PackageSignatureTest::key_ = nullptr;
SigningKey* PackageSignatureTest::other_ = nullptr;

TEST_F(PackageSignatureTest, AcceptsOnlyAPrehashedSignatureOfThisPackageAndVersionByTheUpdateKey) {
  const std::string package = "the package's bytes\n";
  const std::string comment = TrustedComment(kFile, kVersion);
  // Pins the literal format. Both the signing here and the check in VerifyPackage use
  // TrustedComment, so a change to it would otherwise go unnoticed.
  ASSERT_EQ(comment, "file:holvane-desktop-0.1.0-beta.11-linux-x86_64.tar.gz version:0.1.0-beta.11");
  const std::string good = key_->Sign(package, comment);

  std::string tamperedComment = good;
  // Only the comment's text changes; both signatures stay as they were. Its case also expects
  // beta.12, so the comment would match the manifest and the refusal can come only from the global
  // signature.
  size_t at = tamperedComment.find("version:0.1.0-beta.11");
  tamperedComment.replace(at, std::string("version:0.1.0-beta.11").size(), "version:0.1.0-beta.12");

  struct Case {
    std::string name;
    std::string signature;
    std::string package;
    std::string_view fileName;
    std::string_view version;
    // Empty: accepted.
    std::string error;
  };
  const std::string failed = "update signature verification failed: ";
  // Expected errors may stop early: the message for the other key ends before the key ids, which
  // differ from run to run. The cases with a wrong version, a wrong file or minisign's own comment
  // are validly signed by the update key, so they get through Verify and fail at the comparison of
  // comments.
  std::vector<Case> cases = {
      {"valid", good, package, kFile, kVersion, ""},
      {"tampered package", good, "the package's bytes!\n", kFile, kVersion,
       failed + "the signature does not match the file"},
      {"tampered trusted comment", tamperedComment, package, kFile, "0.1.0-beta.12",
       failed + "the trusted comment is not signed"},
      {"other key", other_->Sign(package, comment), package, kFile, kVersion, failed + "signed with key "},
      {"legacy signature", key_->Sign(package, comment, /*legacy=*/true), package, kFile, kVersion,
       failed + "legacy signature refused: only prehashed signatures are accepted"},
      // An older package, validly signed, offered by a manifest that names a
      // newer version.
      {"version differs from the manifest", key_->Sign(package, TrustedComment(kFile, "0.1.0-beta.10")), package, kFile,
       kVersion,
       failed + "the signed comment \"file:" + std::string(kFile) + " version:0.1.0-beta.10\" is not for " +
           std::string(kFile) + " version 0.1.0-beta.11"},
      {"signed for another file", key_->Sign(package, TrustedComment("holvane-notes.txt", kVersion)), package, kFile,
       kVersion, failed + "the signed comment \"file:holvane-notes.txt version:0.1.0-beta.11\" is not for "},
      {"minisign's own trusted comment", key_->Sign(package, "timestamp:1700000000\tfile:x"), package, kFile, kVersion,
       failed + "the signed comment"},
  };
  auto updateKey = ParseConfiguredKey(key_->Configured());
  ASSERT_TRUE(updateKey) << updateKey.error().Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every signature must parse, even the legacy one, so that each refusal comes from
    // VerifyPackage.
    auto sig = ParseSignature(c.signature);
    ASSERT_TRUE(sig) << sig.error().Text();
    auto verified = VerifyPackage(*updateKey, *sig, digestOf(c.package), c.fileName, c.version);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error().Text();
    } else {
      ASSERT_FALSE(verified);
      // Compares just the beginning, as long as the expected text, and prints the whole message on
      // a mismatch.
      EXPECT_EQ(verified.error().Text().substr(0, c.error.size()), c.error) << verified.error().Text();
    }
  }
}

TEST_F(PackageSignatureTest, ReadsTheConfiguredKeyAndRefusesWhatIsNotOne) {
  auto key = ParseConfiguredKey(key_->Configured());
  ASSERT_TRUE(key) << key.error().Text();
  auto again = ParseKeyFile(key_->PublicKeyFile());
  ASSERT_TRUE(again);
  // Both routes must end in the same key: the configured form differs from the file only by its
  // outer Base64.
  EXPECT_EQ(key->key, again->key);
  EXPECT_EQ(key->id, again->id);
  // The configuration's form is 152 characters.
  EXPECT_EQ(key_->Configured().size(), 152u);

  // The last one gets through the outer Base64 and fails because a key file needs two lines.
  for (std::string_view bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK" /* one line only */}) {
    EXPECT_FALSE(ParseConfiguredKey(bad)) << bad;
  }
  // Four lines with the right prefixes, but the second decodes to 2 bytes where 74 are needed.
  EXPECT_FALSE(ParseSignature("untrusted comment: x\nRUQ=\ntrusted comment: y\nAAAA\n"));
  // A key file also opens with an untrusted comment, but has fewer than the four lines of a
  // signature.
  EXPECT_FALSE(ParseSignature(key_->PublicKeyFile()));
}

// Checks the form of the default key only; no signature is verified with it.
TEST(MinisignKey, TheBuildsDefaultKeyParses) {
  // The default of HOLVANE_UPDATER_PUBKEY (its secret half was not kept).
  auto key = ParseConfiguredKey(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkRFNEEzMTExQkM0RDMyMApSV1FnMDhRYkVhUGtiWkwrU3AxdXJoV3JSen"
      "lRSWtjT2pEZDYxYXJjZmluYmlQZnh5ZG9HdERZMQo=");
  EXPECT_TRUE(key) << key.error().Text();
}

}  // namespace
}  // namespace holvane::desktop::updater
