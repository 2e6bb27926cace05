/*
 * Decides under a lock when a burst of drops is due a log line, and words that line.
 */
#include "base/counters.h"

#include <fmt/format.h>

#include <utility>

namespace holvane {

uint64_t DropLines::Drop() {
  std::lock_guard lk(mu_);
  untold_++;
  TimePoint now = clock_.Now();
  if (told_ && now - lastLine_ < interval_) return 0;
  told_ = true;
  lastLine_ = now;
  // Hands over the count and restarts it at zero.
  return std::exchange(untold_, 0);
}

std::string DropLines::Told(std::string_view line, uint64_t n) {
  if (n <= 1) return std::string(line);
  return fmt::format("{} ({} dropped since the last line)", line, n);
}

}  // namespace holvane
