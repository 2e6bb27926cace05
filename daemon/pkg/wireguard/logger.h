// The device's log: error lines (and, when asked for, verbose lines) with a
// prefix naming the interface, written to standard output by default as
// "ERROR: 2006/01/02 15:04:05 [wg/utun] message".
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace holvane::wireguard {

enum class LogLevel { kSilent, kError, kVerbose };

class Logger {
 public:
  // Receives each whole line, with its line feed.
  using Sink = std::function<void(std::string_view line)>;

  // Discards everything.
  Logger() = default;
  // `prefix` goes before every message, e.g. "[wg/utun] ".
  Logger(LogLevel level, std::string prefix, Sink sink = StdoutSink());
  static Sink StdoutSink();

  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (level_ >= LogLevel::kError) write("ERROR", fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Verbosef(fmt::format_string<Args...> f, Args&&... args) const {
    if (level_ >= LogLevel::kVerbose) write("DEBUG", fmt::format(f, std::forward<Args>(args)...));
  }
  bool VerboseEnabled() const { return level_ >= LogLevel::kVerbose; }

 private:
  void write(std::string_view level, const std::string& msg) const;

  LogLevel level_ = LogLevel::kSilent;
  std::string prefix_;
  Sink sink_;
};

}  // namespace holvane::wireguard
