#include "logging/level.h"

#include "base/strings.h"
#include "base/text_forms.h"

namespace holvane::logging {

std::string_view LevelString(Level l) {
  switch (l) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  return "info";
}

Result<Level> ParseLevel(std::string_view raw) {
  std::string s = ToLower(TrimSpace(raw));
  if (s.empty() || s == "info") return Level::Info;
  if (s == "debug") return Level::Debug;
  if (s == "warn" || s == "warning") return Level::Warn;
  if (s == "error") return Level::Error;
  return Failf("invalid log level {} (want debug, info, warn, or error)", Quote(raw));
}

}  // namespace holvane::logging
