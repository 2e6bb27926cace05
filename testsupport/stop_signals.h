// How the stand-in programs stop: SIGINT and SIGTERM are blocked before any
// thread exists, so that every thread inherits the mask and only the main
// thread's wait takes them; a write to a closed pipe must not end the
// program.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace holvane::testsupport {

// Call first thing in main.
inline sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return stop;
}

// Returns once SIGINT or SIGTERM arrived.
inline void WaitForStopSignal(const sigset_t& stop) {
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
}

}  // namespace holvane::testsupport
