// Where the daemon and its clients find the IPC socket and the IPC key.
// Both sides call the same functions, so they agree without configuration.
#pragma once

#include <string>

namespace holvane::ipc {

inline constexpr const char* kSocketFileName = "holvaned.sock";
inline constexpr const char* kKeyFileName = "ipc.key";

// $XDG_RUNTIME_DIR/holvaned.sock, else holvaned.sock in the state directory.
std::string DefaultSocketPath();

// $XDG_CONFIG_HOME/holvane/ipc.key, else ~/.config/holvane/ipc.key (else
// ./ipc.key when the user has no home at all).
std::string DefaultKeyPath();

}  // namespace holvane::ipc
