// Counters that several threads update at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace holvane {

// Raises `counter` to `n` when `n` is larger; never lowers it (a running
// maximum, such as the largest datagram seen).
inline void RaiseToMax(std::atomic<uint64_t>& counter, uint64_t n) {
  uint64_t cur = counter.load();
  while (cur < n && !counter.compare_exchange_weak(cur, n)) {
  }
}

// How often drops that go on are told in the log: a flood that lasts a day
// costs a queue six lines a minute, and whoever reads the log still sees
// it going on and how hard.
inline constexpr auto kDropLineInterval = std::chrono::seconds(10);

// The drops at a full queue, told in the log once per burst rather than
// once per datagram (what a flood may otherwise grow the log by): the
// first drop after a quiet interval is told at once, the drops within the
// interval after a line are only counted, and the next line carries their
// number. The drops themselves are counted where the queue's owner counts
// them; this keeps only what the log has not been told.
class DropLines {
 public:
  explicit DropLines(Clock& clock = RealClock(), Duration interval = kDropLineInterval)
      : clock_(clock), interval_(interval) {}

  // Counts one drop: how many to tell now, this one included, when a line
  // is due; 0 when not.
  uint64_t Drop();

  // The line for `n` drops: `line` itself for one, with " (<n> dropped
  // since the last line)" after it for more.
  static std::string Told(std::string_view line, uint64_t n);

 private:
  Clock& clock_;
  const Duration interval_;
  std::mutex mu_;
  bool told_ = false;
  TimePoint lastLine_{};
  uint64_t untold_ = 0;
};

}  // namespace holvane
