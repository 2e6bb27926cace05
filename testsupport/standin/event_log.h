// The stand-in's log: one JSON object per line, each beginning with "ts"
// (UTC, RFC 3339 with the fraction of the second) and "server", written
// and flushed as it happens, from any thread.
#pragma once

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace holvane::testsupport {

class EventLog {
 public:
  // A log into `path` (created or emptied), or into nothing when empty.
  static Result<std::unique_ptr<EventLog>> Open(const std::string& path);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Writes {"ts":..., "server": server, ...fields}.
  void Write(const std::string& server, const nlohmann::ordered_json& fields);

 private:
  explicit EventLog(std::FILE* f) : f_(f) {}
  std::mutex mu_;
  std::FILE* f_;
};

}  // namespace holvane::testsupport
