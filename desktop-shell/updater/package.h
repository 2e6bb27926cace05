// An update package: a gzip-compressed tar file holding exactly the two
// programs, holvane-desktop and holvane-desktop-bridge, as plain files at
// its top (no folders, no links, nothing else).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace holvane::desktop::updater {

struct PackagePrograms {
  std::string desktop;
  std::string bridge;
};

// Unpacks `bytes` in memory. Refuses a package that is not such a file, an
// entry of another name or kind, a name holding "/", and a program missing
// or present twice.
Result<PackagePrograms> UnpackPackage(std::string_view bytes);

}  // namespace holvane::desktop::updater
