#include "logging/writer.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/text_forms.h"
#include "logging/classify.h"
#include "logging/redact.h"

namespace holvane::logging {

std::string FormatTimestamp(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs--;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

Result<std::unique_ptr<Writer>> Writer::New(std::shared_ptr<Destination> dst, std::string component,
                                            std::string_view format, Level min, Clock& clock) {
  std::string f = ToLower(TrimSpace(format));
  if (f.empty()) f = "json";
  if (f != "json" && f != "text") return Failf("invalid log format {} (want json or text)", Quote(f));
  return std::unique_ptr<Writer>(new Writer(std::move(dst), std::move(component), std::move(f), min, clock));
}

Result<size_t> Writer::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  partial_.append(p);
  // A line the destination refuses is lost, and the call's later lines
  // are still written: left waiting, they would come late on the
  // destination that works, and a destination that keeps failing (a full
  // disk) would keep more of them at every message of several lines.
  Result<size_t> out = p.size();
  for (;;) {
    size_t nl = partial_.find('\n');
    if (nl == std::string::npos) return out;
    std::string line = partial_.substr(0, nl);
    partial_.erase(0, nl + 1);
    if (auto r = writeLine(line); !r && out) out = Fail(r.error());
  }
}

Result<void> Writer::writeLine(std::string_view raw) {
  auto line = format(raw);
  if (!line) return Fail(line.error());
  if (line->empty()) return Ok();
  Result<void> written = dst_->Write(*line);
  if (written) {
    failing_ = false;
    return written;
  }
  if (!failing_) {
    failing_ = true;
    // Rated an error by its words, so no minimum level drops it; the
    // destination that refused the line may refuse this one too.
    auto said = format(
        fmt::format("log write failed: {} (lines are lost until a write succeeds; said once)", written.error().Text()));
    if (said && !said->empty()) (void)dst_->Write(*said);
  }
  return written;
}

Result<std::string> Writer::format(std::string_view raw) {
  std::string_view trimmed = TrimSpace(raw);
  if (trimmed.empty()) return std::string();
  std::string msg = Redact(trimmed);
  Level level = Classify(msg);
  if (level < min_) return std::string();
  if (format_ == "text") return msg + "\n";

  // Members in byte order of their names, as the sorted object gives them.
  nlohmann::json obj = {
      {"component", component_},
      {"event", std::string(EventFor(msg))},
      {"level", std::string(LevelString(level))},
      {"msg", msg},
      {"ts", FormatTimestamp(clock_.WallNow())},
  };
  auto text = EncodeJson(obj);
  if (!text) return Fail(text.error());
  return *text + "\n";
}

}  // namespace holvane::logging
