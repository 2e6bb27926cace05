// The daemon's runtime log set-up.
#pragma once

#include <string>

#include "base/result.h"

namespace holvane::daemon {

// Installs the runtime log writer as the process-wide log output: standard
// error, and the log file too when `logFile` is set (folder 0700, file 0640,
// appended to).
Result<void> configureRuntimeLogging(const std::string& component, const std::string& level, const std::string& format,
                                     const std::string& logFile);

}  // namespace holvane::daemon
