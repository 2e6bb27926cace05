/*
 * Accepts a package only if its signed comment equals, byte for byte, the one built from the
 * expected file name and version. Verify runs first and supplies that comment.
 */
#include "updater/package_signature.h"

namespace holvane::desktop::updater {

std::string TrustedComment(std::string_view fileName, std::string_view version) {
  return fmt::format("file:{} version:{}", fileName, version);
}

Result<void> VerifyPackage(const MinisignKey& key, const MinisignSignature& sig, const Digest& digest,
                           std::string_view fileName, std::string_view version) {
  constexpr std::string_view kFailed = "update signature verification failed";
  auto comment = Verify(key, sig, digest);
  if (!comment) return Fail(kFailed, comment.error());
  // The whole text is compared, so an added field such as a timestamp is refused too.
  if (*comment != TrustedComment(fileName, version)) {
    return Failf("{}: the signed comment {:?} is not for {} version {}", kFailed, *comment, fileName, version);
  }
  return Ok();
}

}  // namespace holvane::desktop::updater
