// The daemon's command-line options.
#pragma once

#include <cstdint>
#include <string>

namespace holvane::daemon {

struct Options {
  std::string controlURL;
  std::string socket;
  std::string ipcKey;
  int64_t ipcUID = -1;
  std::string stateDir;
  std::string logLevel;
  std::string logFormat;
  std::string logFile;
  uint16_t wgListenPort = 0;
  std::string wgEndpoint;
  bool disableICE = false;
  bool allowLocalRelays = false;
  // A lab's speed-up of the mesh poll and the ICE retry (hidden; 1: none).
  int64_t labSpeedup = 1;
};

// Parses the arguments. A bad option or value prints the error and the
// option list on standard error and exits with status 2; -h or -help
// prints the list and exits with status 0.
Options parseOptions(int argc, char** argv);

}  // namespace holvane::daemon
