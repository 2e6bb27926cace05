/*
 * Reads and adjusts the process's own resource limits through getrlimit, setrlimit and glibc's
 * malloc controls. FreeDescriptors builds on DescriptorLimit, so it follows a soft limit that
 * RaiseDescriptorLimit has raised before it.
 */
#include "base/process_limits.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/sys_error.h"

namespace holvane {

Result<uint64_t> RaiseDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return Fail(SysError("getrlimit", "RLIMIT_NOFILE", errno));
  if (l.rlim_cur < l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    // A refused raise is not an error: `l` then still holds the old soft limit, which is returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  return static_cast<uint64_t>(l.rlim_cur);
}

uint64_t DescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
  return static_cast<uint64_t>(l.rlim_cur);
}

std::optional<uint64_t> FreeDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  uint64_t open = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and "..", since descriptor entries are plain numbers.
    if (e->d_name[0] != '.') open++;
  }
  ::closedir(dir);
  open--;  // the directory's own descriptor
  const uint64_t limit = DescriptorLimit();
  // The limit can be lowered beneath what is already open; the test keeps the unsigned subtraction
  // from wrapping.
  return limit > open ? limit - open : 0;
}

std::optional<uint64_t> ThreadLimit() {
  if (::geteuid() == 0) return std::nullopt;
  rlimit l{};
  if (::getrlimit(RLIMIT_NPROC, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(l.rlim_cur);
}

bool LimitMallocArenas(int arenas) { return ::mallopt(M_ARENA_MAX, arenas) == 1; }

void ReleaseFreeMemory() { (void)::malloc_trim(0); }

}  // namespace holvane
