// Audio devices: where captured frames come from and received ones go.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/queue.h"
#include "base/result.h"
#include "media/constants.h"

namespace holvane::media {

using FrameQueue = BoundedQueue<Frame>;

class Device {
 public:
  virtual ~Device() = default;
  // The queue of captured frames. The engine reads it until it is closed or
  // the engine stops; a device may never close it.
  virtual std::shared_ptr<FrameQueue> Capture() = 0;
  // Stops capture and playback. Always succeeds; calling it again does nothing.
  virtual Result<void> Close() = 0;
  // Queues a frame to be played. Never blocks; safe beside Close.
  virtual void Playback(std::span<const int16_t> frame) = 0;
};

// Which devices to open; an empty id selects the system's default device.
struct AudioSelection {
  std::string CaptureID;
  std::string PlaybackID;
};

struct AudioDeviceInfo {
  std::string ID;  // stable id, passed back in AudioSelection
  std::string Name;
  bool IsDefault = false;
};

struct AudioDeviceList {
  std::vector<AudioDeviceInfo> Capture;
  std::vector<AudioDeviceInfo> Playback;
  bool Supported = false;  // false: this build or machine cannot list devices
};

// The machine's audio devices through the current hooks (hooks.h). The
// daemon answers "audio devices unavailable" when Supported is false.
AudioDeviceList AudioDevices();

// A device without sound hardware: Capture hands out `source` when given,
// else a 20 ms stream of silent frames; Playback discards every frame.
std::unique_ptr<Device> NewNullDevice(std::shared_ptr<FrameQueue> source);

}  // namespace holvane::media
