// The daemon core's side of voice: the device list as a status record.
// The engine's start, peers and status are the record's (daemon.h,
// voice.cc).
#pragma once

#include <vector>

#include "base/error.h"
#include "ipc/status_records.h"
#include "media/device.h"

namespace holvane::daemon {

extern const Error kErrNotInNetwork;    // "not in a network; connect and enter-network first"
extern const Error kErrNotInVoiceCall;  // "not in a voice call"

// Both lists in the engine's order, capture and playback apart.
ipc::AudioDeviceList toDeviceList(const std::vector<media::AudioDeviceInfo>& capture,
                                  const std::vector<media::AudioDeviceInfo>& playback);

}  // namespace holvane::daemon
