// Puts a package's programs in place of the running ones: each is written
// to a temporary file in the same folder, made executable and flushed to
// disk, and only when both are written are they renamed over the old
// files. A rename replaces a file at once and keeps the running process's
// image (the old file lives on until it ends), so the application keeps
// running its old version until it restarts.
#pragma once

#include <string>

#include "base/result.h"
#include "updater/package.h"

namespace holvane::desktop::updater {

Result<void> InstallPrograms(const std::string& folder, const PackagePrograms& programs);

}  // namespace holvane::desktop::updater
