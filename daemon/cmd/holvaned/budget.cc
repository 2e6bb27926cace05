/*
 * Starts from the fixed cap and lowers it to what descriptors, then threads, can carry beyond
 * their reserves.
 */
#include "holvaned/budget.h"

#include <algorithm>

namespace holvane::daemon {

size_t directPathBudget(uint64_t descriptors, std::optional<uint64_t> threads, size_t perSession) {
  uint64_t n = kMaxDirectPaths;
  // Compared before subtracting, since 64 less a reserve of 192 would wrap to a huge unsigned
  // number.
  n = std::min<uint64_t>(
      n, descriptors > kDescriptorReserve ? (descriptors - kDescriptorReserve) / std::max<size_t>(perSession, 1) : 0);
  if (threads)
    n = std::min<uint64_t>(n, *threads > kThreadReserve ? (*threads - kThreadReserve) / kThreadsPerAttempt : 0);
  return static_cast<size_t>(n);
}

}  // namespace holvane::daemon
