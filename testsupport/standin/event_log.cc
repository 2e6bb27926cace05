/*
 * Appends JSON lines to a file through a stdio handle that the log owns and closes; with no
 * handle, writes are dropped.
 */
#include "testsupport/standin/event_log.h"

#include <cerrno>

#include "base/clock.h"
#include "base/json_writer.h"
#include "base/sys_error.h"
#include "logging/writer.h"

namespace holvane::testsupport {

Result<std::unique_ptr<EventLog>> EventLog::Open(const std::string& path) {
  if (path.empty()) return std::unique_ptr<EventLog>(new EventLog(nullptr));
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Fail(SysError("open", path, errno));
  return std::unique_ptr<EventLog>(new EventLog(f));
}

EventLog::~EventLog() {
  if (f_ != nullptr) std::fclose(f_);
}

void EventLog::Write(const std::string& server, const nlohmann::ordered_json& fields) {
  if (f_ == nullptr) return;
  nlohmann::ordered_json line = {{"ts", logging::FormatTimestamp(RealClock().WallNow())}, {"server", server}};
  // A field named like one of the first two replaces its value but keeps its place at the front.
  for (const auto& [key, value] : fields.items()) line[key] = value;
  std::string text = EncodeJson(line).value_or("{}") + "\n";
  // Covers write and flush, so lines of two threads cannot mix; the text is built before, outside
  // the lock.
  std::lock_guard lk(mu_);
  std::fwrite(text.data(), 1, text.size(), f_);
  std::fflush(f_);
}

}  // namespace holvane::testsupport
