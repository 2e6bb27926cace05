#include "media/device_portaudio.h"

#include <dlfcn.h>
#include <link.h>
#include <portaudio.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "media/device_id.h"

namespace holvane::media {

namespace {

// PortAudio's initialisation, termination and device enumeration are not
// safe to run from two threads at once; every such call runs under this.
std::mutex& libraryMu() {
  static std::mutex mu;
  return mu;
}

// ALSA loads its plugins, and what they need (the sound server's client
// libraries among them), when PortAudio lists or opens devices, and
// unloads them again when PortAudio ends. Loaded anew, they leave memory
// of their own behind each time: some tens of kilobytes for every voice
// call, for as long as the daemon runs. So whatever the process has loaded
// by then stays loaded for its life (each object is marked once, under
// libraryMu): the second voice call finds the first call's libraries.
void keepLoadedLibrariesLocked() {
  static std::set<std::string> kept;
  std::vector<std::string> loaded;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
          static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        }
        return 0;
      },
      &loaded);
  for (const auto& name : loaded) {
    // The handle is never closed: its reference and the mark keep the
    // object. One that cannot be found by its name (the vDSO) is left.
    if (kept.insert(name).second) (void)dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

Error paError(PaError code) { return Error(Pa_GetErrorText(code)); }

Error stepError(const char* step, const Error& cause) {
  return Error::WithCause(fmt::format("audio {}: {}", step, cause.Text()), cause);
}

bool hasChannels(const PaDeviceInfo* info, DeviceKind kind) {
  return kind == DeviceKind::kCapture ? info->maxInputChannels > 0 : info->maxOutputChannels > 0;
}

PaDeviceIndex defaultIndex(DeviceKind kind) {
  return kind == DeviceKind::kCapture ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
}

// Devices of one kind with their ids; the library must be initialised.
struct Listed {
  PaDeviceIndex Index;
  AudioDeviceInfo Info;
};

std::vector<Listed> listKind(DeviceKind kind) {
  std::vector<Listed> out;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) return out;
  const PaDeviceIndex def = defaultIndex(kind);
  for (PaDeviceIndex i = 0; i < count; i++) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info == nullptr || !hasChannels(info, kind)) continue;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    const std::string_view apiName = api != nullptr && api->name != nullptr ? api->name : "";
    const std::string_view name = info->name != nullptr ? info->name : "";
    out.push_back({i, AudioDeviceInfo{DeviceIDText(DeviceIDFor(apiName, name)), DeviceNameText(name), i == def}});
  }
  return out;
}

// The device that `id` names, or nothing for the default device: an empty
// id, or one that names no present device.
std::optional<PaDeviceIndex> resolveDeviceID(DeviceKind kind, const std::string& id) {
  if (id.empty()) return std::nullopt;
  for (const auto& d : listKind(kind)) {
    if (d.Info.ID == id) return d.Index;
  }
  return std::nullopt;
}

int onCapture(const void* input, void*, unsigned long frameCount, const PaStreamCallbackTimeInfo*,
              PaStreamCallbackFlags, void* user) {
  if (input != nullptr) static_cast<StreamBuffers*>(user)->OnCapture(static_cast<const int16_t*>(input), frameCount);
  return paContinue;
}

int onPlayback(const void*, void* output, unsigned long frameCount, const PaStreamCallbackTimeInfo*,
               PaStreamCallbackFlags, void* user) {
  static_cast<StreamBuffers*>(user)->OnPlayback(static_cast<int16_t*>(output), frameCount);
  return paContinue;
}

class PortAudioDevice final : public SoundCard {
 public:
  PortAudioDevice() : buffers_(std::make_unique<StreamBuffers>()) {}
  ~PortAudioDevice() override { (void)Close(); }

  // Steps 1-7 of opening; on failure releases what it made, in reverse.
  Result<void> Open(const AudioSelection& sel) {
    std::lock_guard lib(libraryMu());
    if (PaError e = Pa_Initialize(); e != paNoError) return Fail(stepError("context", paError(e)));
    initialised_ = true;
    keepLoadedLibrariesLocked();
    const auto captureIdx = resolveDeviceID(DeviceKind::kCapture, sel.CaptureID);
    const auto playbackIdx = resolveDeviceID(DeviceKind::kPlayback, sel.PlaybackID);

    if (auto r = openStream(DeviceKind::kCapture, captureIdx, &capture_); !r) {
      releaseLocked();
      return Fail(stepError("capture device", r.error()));
    }
    if (auto r = openStream(DeviceKind::kPlayback, playbackIdx, &playback_); !r) {
      releaseLocked();
      return Fail(stepError("playback device", r.error()));
    }
    keepLoadedLibrariesLocked();
    if (PaError e = Pa_StartStream(capture_); e != paNoError) {
      releaseLocked();
      return Fail(stepError("capture start", paError(e)));
    }
    if (PaError e = Pa_StartStream(playback_); e != paNoError) {
      releaseLocked();
      return Fail(stepError("playback start", paError(e)));
    }
    return Ok();
  }

  std::shared_ptr<FrameQueue> Capture() override { return buffers_->Out(); }

  void Playback(std::span<const int16_t> frame) override { buffers_->Playback(frame); }

  const StreamBuffers& Buffers() const override { return *buffers_; }

  Result<void> Close() override {
    {
      std::lock_guard lk(closeMu_);
      if (closed_) return Ok();
      closed_ = true;
    }
    buffers_->Close();
    std::lock_guard lib(libraryMu());
    releaseLocked();
    return Ok();
  }

 private:
  Result<void> openStream(DeviceKind kind, std::optional<PaDeviceIndex> chosen, PaStream** stream) {
    const PaDeviceIndex idx = chosen.value_or(defaultIndex(kind));
    const PaDeviceInfo* info = idx == paNoDevice ? nullptr : Pa_GetDeviceInfo(idx);
    if (info == nullptr) return Fail(paError(paInvalidDevice));
    PaStreamParameters p{};
    p.device = idx;
    p.channelCount = kChannels;
    p.sampleFormat = paInt16;
    const bool capture = kind == DeviceKind::kCapture;
    p.suggestedLatency = capture ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
    PaError e =
        Pa_OpenStream(stream, capture ? &p : nullptr, capture ? nullptr : &p, kSampleRate, paFramesPerBufferUnspecified,
                      paClipOff, capture ? onCapture : onPlayback, buffers_.get());
    if (e != paNoError) {
      *stream = nullptr;
      return Fail(paError(e));
    }
    return Ok();
  }

  // Stops and closes both streams and ends the library's use; under libraryMu.
  void releaseLocked() {
    for (PaStream** s : {&capture_, &playback_}) {
      if (*s == nullptr) continue;
      if (Pa_IsStreamActive(*s) == 1) Pa_AbortStream(*s);
      Pa_CloseStream(*s);
      *s = nullptr;
    }
    if (initialised_) Pa_Terminate();
    initialised_ = false;
  }

  const std::unique_ptr<StreamBuffers> buffers_;  // the callbacks' user data: never moves
  PaStream* capture_ = nullptr;
  PaStream* playback_ = nullptr;
  bool initialised_ = false;
  std::mutex closeMu_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<SoundCard>> NewPortAudioDevice(const AudioSelection& sel) {
  auto dev = std::make_unique<PortAudioDevice>();
  if (auto r = dev->Open(sel); !r) {
    (void)dev->Close();
    return Fail(r.error());
  }
  return std::unique_ptr<SoundCard>(std::move(dev));
}

AudioDeviceList PortAudioListDevices() {
  std::lock_guard lib(libraryMu());
  if (Pa_Initialize() != paNoError) return {};
  keepLoadedLibrariesLocked();
  AudioDeviceList list;
  list.Supported = true;
  for (auto& d : listKind(DeviceKind::kCapture)) list.Capture.push_back(std::move(d.Info));
  for (auto& d : listKind(DeviceKind::kPlayback)) list.Playback.push_back(std::move(d.Info));
  Pa_Terminate();
  return list;
}

}  // namespace holvane::media
