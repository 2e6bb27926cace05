/*
 * Builds a log line from level, local time, prefix and message, and hands it to the sink in one
 * call. Level filtering has already happened in Errorf and Verbosef.
 */
#include "wireguard/logger.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

namespace holvane::wireguard {

Logger::Logger(LogLevel level, std::string prefix, Sink sink)
    : level_(level), prefix_(std::move(prefix)), sink_(std::move(sink)) {}

Logger::Sink Logger::StdoutSink() {
  return [](std::string_view line) {
    // One write per line keeps lines of different threads whole.
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
  };
}

void Logger::write(std::string_view level, const std::string& msg) const {
  // A default-constructed logger has no sink, and calling an empty std::function would throw.
  if (!sink_) return;
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  sink_(fmt::format("{}: {} {}{}\n", level, stamp, prefix_, msg));
}

}  // namespace holvane::wireguard
