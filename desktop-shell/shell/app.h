// The desktop application's start-up and its one window.
#pragma once

namespace holvane::desktop {

// The program's entry: single instance, application context, window, main
// loop. Returns the exit status; fatal start-up failures end the process
// with kFatalExitStatus and their message on standard error.
int Run(int argc, char** argv);

}  // namespace holvane::desktop
