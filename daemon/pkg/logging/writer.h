// The runtime log writer.
//
// The daemon's logger hands every message to Write as bytes ending in a
// line feed. Each line is trimmed, redacted (redact.h), rated and named by
// its words (classify.h), dropped when rated below the minimum level, and
// written either bare ("text") or as one JSON object per line ("json"):
//
//   {"component":"daemon","event":"runtime.log","level":"info","msg":"...","ts":"2024-05-01T12:00:00.5Z"}
//
// One mutex covers a whole Write, formatting and destination included, so
// lines of concurrent callers never interleave.
//
// A destination that refuses a line (a log file on a full disk) is said
// once, in a line of its own through the same destination ("log write
// failed: write /var/log/holvaned.log: no space left on device ..."),
// which standard error beside the file takes; not again while writes keep
// failing, and again once a line was written and one fails anew.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "logging/destination.h"
#include "logging/level.h"

namespace holvane::logging {

class Writer {
 public:
  // `format` is trimmed and lower-cased; "" means "json". Anything but
  // "json" or "text" fails with "invalid log format \"...\" (want json or
  // text)". `clock` stamps the JSON lines and must outlive the writer.
  static Result<std::unique_ptr<Writer>> New(std::shared_ptr<Destination> dst, std::string component,
                                             std::string_view format, Level min, Clock& clock = RealClock());

  // Appends `p` to the bytes waiting for their line feed and writes every
  // line completed by it. Returns p.size(), or the error of the first line
  // that could not be written (the lines refused are lost; the others are
  // written all the same). A last fragment without a line feed waits.
  Result<size_t> Write(std::string_view p);

  const std::string& Format() const { return format_; }

 private:
  Writer(std::shared_ptr<Destination> dst, std::string component, std::string format, Level min, Clock& clock)
      : dst_(std::move(dst)), component_(std::move(component)), format_(std::move(format)), min_(min), clock_(clock) {}
  Result<void> writeLine(std::string_view line);
  // The line as written, its line feed included; "" when it is dropped.
  Result<std::string> format(std::string_view line);

  std::mutex mu_;
  std::shared_ptr<Destination> dst_;
  std::string component_;
  std::string format_;
  Level min_;
  Clock& clock_;
  std::string partial_;
  // The last line written failed (and that was said).
  bool failing_ = false;
};

// The time as RFC 3339 in UTC with the fraction of the second, trailing
// zeros removed and left out when zero: "2024-05-01T12:00:00.123Z".
std::string FormatTimestamp(WallTime t);

}  // namespace holvane::logging
