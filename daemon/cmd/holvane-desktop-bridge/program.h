// The holvane-desktop-bridge program: start-up, then one request (-once) or
// the line loop on standard input and output.
#pragma once

namespace holvane::bridge {

// The whole program. Never returns: it ends the process with _exit, so that
// no static destructor runs while a request task still finishes.
[[noreturn]] void run(int argc, char** argv);

}  // namespace holvane::bridge
