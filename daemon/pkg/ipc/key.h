// The IPC key file: the 32-byte secret of the handshake, stored as 64
// lower-case hex digits and a line feed in a 0600 file in a 0700 folder.
// The daemon creates it when it is missing; clients only read it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "ipc/handshake.h"

namespace holvane::ipc {

using IPCKey = std::array<uint8_t, kHMACKeyLen>;

// The daemon's side: reads the key at `path`, or creates it (and its
// folders) with a fresh random key when nothing is there. Two daemons that
// start at once end with one key: the loser reads the winner's file.
Result<IPCKey> LoadOrCreateKey(const std::string& path);

// The client's side: reads the key at `path`; a missing file is an error.
Result<IPCKey> LoadKey(const std::string& path);

// The key's file form: 64 lower-case hex digits and a line feed.
std::string FormatKey(const IPCKey& key);

}  // namespace holvane::ipc
