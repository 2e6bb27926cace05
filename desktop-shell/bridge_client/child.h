// The bridge child as the client sees it, behind a small interface: the
// real one is a spawned program (spawned_child.h), tests use one in memory
// (testing.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace holvane::desktop {

// One running bridge child.
class BridgeChild {
 public:
  virtual ~BridgeChild() = default;

  // Writes all of `bytes` to the child's standard input; false when the
  // child could not take them all (it has ended).
  virtual bool Write(std::string_view bytes) = 0;

  // Ends the child (idempotent).
  virtual void Kill() = 0;

  // Delivers the child's standard output, line by line (as StdoutLines cuts
  // it), to `onLine`, in order, and returns once the output has ended, the
  // child has ended or reading failed. Runs on the child's reader thread;
  // called once. Standard error is read and dropped meanwhile.
  virtual void ReadOutput(const std::function<void(std::string_view line)>& onLine) = 0;
};

// Finds and starts the bridge program.
class BridgeLauncher {
 public:
  virtual ~BridgeLauncher() = default;

  // A new child; fails with kErrBridgeNotInstalled when there is no program
  // to start, kErrBridgeFailedToStart when it cannot be started.
  virtual Result<std::shared_ptr<BridgeChild>> Start() = 0;
};

}  // namespace holvane::desktop
