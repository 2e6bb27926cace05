// The real bridge child: the bridge program started with posix_spawn, its
// standard streams on close-on-exec pipes (so no other program the shell
// starts, nor the shell itself after an exec restart, keeps them open).
#pragma once

#include <memory>
#include <string>

#include "bridge_client/child.h"

namespace holvane::desktop {

// The folder of the running executable, links resolved.
Result<std::string> ExecutableFolder();

class SpawnLauncher : public BridgeLauncher {
 public:
  // Starts the program at `path`: no arguments, the shell's environment and
  // working directory. Ignores SIGPIPE for the whole process, so that a
  // write to a child that has died fails (and is retried) instead of ending
  // the shell.
  explicit SpawnLauncher(std::string path);

  // The program `name` in the executable's folder.
  static std::unique_ptr<SpawnLauncher> BesideExecutable(const std::string& name);

  // Looks for the program at each start, so one installed later is found.
  Result<std::shared_ptr<BridgeChild>> Start() override;

 private:
  std::string path_;
};

}  // namespace holvane::desktop
