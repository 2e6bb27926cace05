// The update server's manifest, latest.json:
//
//   {"version": "0.1.0-beta.11", "notes": "…", "pub_date": "<RFC 3339>",
//    "platforms": {"linux-x86_64": {"url": "https://…/<package>.tar.gz",
//                                   "signature": "<the package's .minisig text>"}}}
//
// The manifest itself is not signed: everything in it is taken as a claim
// that the package's signature must confirm (its trusted comment names the
// package's file and version, see package_signature.h).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/semver.h"
#include "updater/minisign.h"

namespace holvane::desktop::updater {

// The manifest's offer for one platform.
struct Offer {
  Semver version;
  // The version as the manifest writes it (shown to the user).
  std::string versionText;
  std::string notes;
  std::string pubDate;
  // An https URL; `fileName` is its path's last segment.
  std::string url;
  std::string fileName;
  MinisignSignature signature;
};

// Reads the manifest's offer for `platform`. Refuses a version that is not
// a semantic version, a missing platform, a package URL that is not https
// and a signature that does not parse.
Result<Offer> ParseManifest(std::string_view json, std::string_view platform);

}  // namespace holvane::desktop::updater
