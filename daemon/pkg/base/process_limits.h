// The process's limits on descriptors and threads, as the daemon sizes its
// work by them: what would run past them is refused or left undone, never
// attempted (some libraries end the process when a descriptor or a thread
// cannot be made).
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"

namespace holvane {

// Raises the soft limit on open descriptors to the hard one and returns
// the limit in force afterwards (the soft one as it was when it cannot be
// raised). Fails only when the limit cannot be read.
Result<uint64_t> RaiseDescriptorLimit();

// The soft limit on open descriptors.
uint64_t DescriptorLimit();

// Descriptors that may still be opened: the soft limit less those open
// now (counted in /proc/self/fd); nothing when they cannot be counted.
std::optional<uint64_t> FreeDescriptors();

// The soft limit on the processes and threads of this user, or nothing
// when there is none (as for root, whom it does not bind).
std::optional<uint64_t> ThreadLimit();

// Lets the C library's allocator make at most `arenas` arenas, before the
// process has more than one thread; false when the allocator refuses (one
// of its own, as a sanitizer's, has no arenas).
bool LimitMallocArenas(int arenas);

// Hands the pages of the allocator's free memory back to the system, in
// every arena: what is freed between blocks still in use is otherwise kept
// resident for the next allocation of the same arena.
void ReleaseFreeMemory();

}  // namespace holvane
