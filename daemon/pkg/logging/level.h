// Log levels of the runtime log.
#pragma once

#include <string_view>

#include "base/result.h"

namespace holvane::logging {

enum class Level : int {
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
};

// "debug", "info", "warn", "error"; any other value gives "info".
std::string_view LevelString(Level l);

// Trimmed and lower-cased: "" and "info" give Info, "debug" Debug, "warn"
// and "warning" Warn, "error" Error. Anything else fails with
// "invalid log level \"...\" (want debug, info, warn, or error)" quoting
// the argument as given; callers that go on use Info.
Result<Level> ParseLevel(std::string_view raw);

}  // namespace holvane::logging
