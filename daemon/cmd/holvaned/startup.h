// The daemon program: start-up in order, then serving until a signal.
#pragma once

namespace holvane::daemon {

// The whole program; returns the exit status (or ends the process itself on
// a bad option, a signal or -h).
int run(int argc, char** argv);

}  // namespace holvane::daemon
