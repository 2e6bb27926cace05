// The daemon's in-process command records: what its RPC adapters hand to
// the command dispatcher, and what they get back. They never leave the
// daemon; the RPCs carry protocol messages instead.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "ipc/status_records.h"

namespace holvane::ipc {

// One command: a command word ("status", "voice_input_mode") and its text
// parameters. A parameter that is absent reads as the empty text.
struct IPCRequest {
  std::string Cmd;
  std::map<std::string, std::string> Params;

  const std::string& Param(const std::string& name) const {
    static const std::string empty;
    auto it = Params.find(name);
    return it == Params.end() ? empty : it->second;
  }
};

// The data of a successful command, for the commands that have one.
using IPCData =
    std::variant<std::monostate, DaemonStatus, LocalProfile, VoiceStatus, AudioDeviceList, std::vector<ConnectedPeer>>;

// The answer. A failed command carries only OK false and its error text.
struct IPCResponse {
  bool OK = false;
  std::string Error;  // empty on success
  IPCData Data;

  static IPCResponse Success(IPCData data = {}) { return IPCResponse{true, "", std::move(data)}; }
  static IPCResponse Failure(std::string error) { return IPCResponse{false, std::move(error), {}}; }
};

}  // namespace holvane::ipc
