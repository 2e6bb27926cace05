#include "logging/redact.h"

#include <re2/re2.h>

#include "base/constants.h"

namespace holvane::logging {

namespace {

struct Rule {
  RE2 pattern;
  const char* rewrite;
};

// Compiled on first use (thread-safe), then only read.
const Rule* rules() {
  static const Rule table[] = {
      {RE2("\\b" + RE2::QuoteMeta(kDeviceTokenPrefix) + "[A-Za-z0-9_-]{16,}\\b"), "[REDACTED_DEVICE_TOKEN]"},
      {RE2("\\beyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]+(?:\\.[A-Za-z0-9_-]+)?\\b"), "[REDACTED_JWT]"},
      {RE2("(?i)(bearer\\s+)[A-Za-z0-9._~-]+"), "\\1[REDACTED]"},
      {RE2("(?i)(token=)[A-Za-z0-9._~-]+"), "\\1[REDACTED]"},
  };
  return table;
}

constexpr int kRuleCount = 4;

}  // namespace

std::string Redact(std::string_view s) {
  std::string out(s);
  const Rule* table = rules();
  for (int i = 0; i < kRuleCount; i++) RE2::GlobalReplace(&out, table[i].pattern, table[i].rewrite);
  return out;
}

}  // namespace holvane::logging
