// How the stand-in programs stop: SIGINT and SIGTERM are blocked before any
// thread exists, so that every thread inherits the mask and only the main
// thread's wait takes them; a write to a closed pipe must not end the
// program.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace holvane::testsupport {

// Call first thing in main. `others` are blocked too and belong to the
// returned set, for a program that waits for them with WaitForSignal.
inline sigset_t BlockStopSignals(std::initializer_list<int> others = {}) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  for (int sig : others) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return stop;
}

// The next signal of `set` to arrive.
inline int WaitForSignal(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

// Returns once SIGINT or SIGTERM arrived.
inline void WaitForStopSignal(const sigset_t& stop) { WaitForSignal(stop); }

}  // namespace holvane::testsupport
