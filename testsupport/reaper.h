// What a test process starts is ended when that process goes, also when it
// dies without running a destructor (a crash, SIGKILL, a time limit):
// holvane-test-reaper (reaper/main.cc), started with the first thing to
// watch, keeps the list of the process groups and network namespaces this
// process made and not yet ended, and ends and removes what is still on it
// once this process has gone. A process forked from a test gets a reaper of
// its own the first time it starts something.
//
// The destructors stay the normal way to end things; this covers the case
// where they never run. Without the reaper program (moved build folder)
// nothing is watched and the rest works as before.
#pragma once

#include <sys/types.h>

#include <string>

namespace holvane::testsupport {

// A process group this process started, led by `leader` (its id is the
// group's id), to be killed with SIGKILL if this process dies first.
void WatchGroup(pid_t leader);
// The group has ended (call before its leader is reaped).
void ForgetGroup(pid_t leader);

// A network namespace this process added, to be removed if it dies first.
void WatchNetns(const std::string& name);
void ForgetNetns(const std::string& name);

// A file system this process mounted on `folder` (a path without blanks),
// to be unmounted if it dies first.
void WatchMount(const std::string& folder);
void ForgetMount(const std::string& folder);

}  // namespace holvane::testsupport
