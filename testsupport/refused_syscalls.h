// Running out of descriptors or threads, on one thread only: `fn` runs on a
// thread of its own on which the listed system calls fail at once with
// the given error, as they would for a process at its limit, while the
// rest of the process (the test's servers, the sanitizer's runtime, which
// needs descriptors of its own) goes on as before. A seccomp filter of the
// thread; threads it starts inherit it.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "base/result.h"

namespace holvane::testsupport {

// A system call number (SYS_...) and the errno it fails with.
using RefusedSyscall = std::pair<long, int>;

// The system calls that make an I/O context's descriptors and a socket
// (EMFILE), and a thread (EAGAIN).
std::vector<RefusedSyscall> NoDescriptorsLeft();
std::vector<RefusedSyscall> NoThreadsLeft();

// Runs `fn` with `refused` failing, and waits for it. Fails when the
// filter cannot be installed (then `fn` has not run).
Result<void> RunWithRefusedSyscalls(const std::vector<RefusedSyscall>& refused, const std::function<void()>& fn);

}  // namespace holvane::testsupport
