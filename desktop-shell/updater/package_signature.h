// What an update package's signature must say. The trusted comment, which
// the global signature covers, binds the signed bytes to one package file
// and one version:
//
//   file:<package file name> version:<version>
//
// so that neither an older signed package nor another signed file can be
// offered under a new manifest (the manifest itself is not signed).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "updater/minisign.h"

namespace holvane::desktop::updater {

// The trusted comment for `fileName` at `version`.
std::string TrustedComment(std::string_view fileName, std::string_view version);

// Checks the signature of the package whose digest is `digest` and its
// trusted comment against the manifest's file name and version. Every
// failure reads "update signature verification failed: <why>".
Result<void> VerifyPackage(const MinisignKey& key, const MinisignSignature& sig, const Digest& digest,
                           std::string_view fileName, std::string_view version);

}  // namespace holvane::desktop::updater
