// The application's restart after an update: the program installed beside
// the running executable replaces this process in place (exec).
//
// In place, so that nothing has to hand over: the process keeps its id and
// its window manager's place, and the single-instance lock goes with the
// old image (every descriptor is closed on exec), so the new image becomes
// the one instance. The old bridge child sees its standard input end and
// exits. The program is found by its path beside the executable, not
// through /proc/self/exe: after an update that names the replaced, deleted
// image, which would start the old version again.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace holvane::desktop {

// The program to start: holvane-desktop in the running executable's folder.
Result<std::string> InstalledProgram();

// Replaces the process by the installed program with `args` (the program's
// path first) and the same environment. Returns only when that failed.
Result<void> RestartInPlace(const std::vector<std::string>& args);

// Marks every descriptor from 3 up close-on-exec.
void CloseOnExecFrom3();

}  // namespace holvane::desktop
