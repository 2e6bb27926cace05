// What /proc tells of one process: its CPU time, mapped and resident
// memory, threads and open descriptors (the tests that count what a
// component leaves behind, and the benchmarks that watch a daemon).
#pragma once

#include <sys/types.h>

namespace holvane::testsupport {

struct ProcFigures {
  double cpuSeconds = 0;  // user and system time of all its threads so far
  double vmSizeMiB = 0;   // address space mapped (VmSize)
  double rssMiB = 0;      // resident (VmRSS)
  int threads = 0;
  int fds = 0;
};

// The figures of `pid`, or of this process for 0; all 0 for a process that
// is gone.
ProcFigures ReadProcFigures(pid_t pid = 0);

}  // namespace holvane::testsupport
