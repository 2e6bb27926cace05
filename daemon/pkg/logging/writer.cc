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
  for (;;) {
    size_t nl = partial_.find('\n');
    if (nl == std::string::npos) return p.size();
    std::string line = partial_.substr(0, nl);
    partial_.erase(0, nl + 1);
    if (auto r = writeLine(line); !r) return Fail(r.error());
  }
}

Result<void> Writer::writeLine(std::string_view raw) {
  std::string_view trimmed = TrimSpace(raw);
  if (trimmed.empty()) return Ok();
  std::string msg = Redact(trimmed);
  Level level = Classify(msg);
  if (level < min_) return Ok();
  if (format_ == "text") return dst_->Write(msg + "\n");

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
  return dst_->Write(*text + "\n");
}

}  // namespace holvane::logging
