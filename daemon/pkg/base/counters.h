// Counters that several threads update at once.
#pragma once

#include <atomic>
#include <cstdint>

namespace holvane {

// Raises `counter` to `n` when `n` is larger; never lowers it (a running
// maximum, such as the largest datagram seen).
inline void RaiseToMax(std::atomic<uint64_t>& counter, uint64_t n) {
  uint64_t cur = counter.load();
  while (cur < n && !counter.compare_exchange_weak(cur, n)) {
  }
}

}  // namespace holvane
