// Semantic versions (semver.org 2.0): the application's own version, and the
// versions the updater compares it with.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace holvane::desktop {

struct Semver {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  // Dot-separated identifiers after "-" ("beta", "10"); empty for a release.
  std::vector<std::string> pre;
  // After "+"; kept, but ignored by precedence.
  std::string build;

  std::string Text() const;
};

// Parses "1.2.3", "0.1.0-beta.10", "1.0.0+sha.5": three numbers without
// leading zeros, then optional pre-release and build parts of
// [0-9A-Za-z-] identifiers (numeric pre-release identifiers without
// leading zeros).
Result<Semver> ParseSemver(std::string_view text);

// Precedence: numbers first; a pre-release ranks below its release;
// pre-release identifiers compare in turn, numbers as numbers and below
// words, words by bytes, and a shorter list first when all else is equal.
// Build metadata plays no part.
std::strong_ordering ComparePrecedence(const Semver& a, const Semver& b);

}  // namespace holvane::desktop
