/*
 * Keeps one process-wide set of hooks behind a mutex and hands out copies, so a hook runs without
 * the lock held.
 */
#include "media/hooks.h"

#include <mutex>

namespace holvane::media {

namespace {

std::mutex& hooksMu() {
  static std::mutex mu;
  return mu;
}

AudioHooks& current() {
  // Built on the first call, so use during static initialization finds it ready.
  static AudioHooks hooks = BuiltinAudioHooks();
  return hooks;
}

}  // namespace

AudioHooks CurrentAudioHooks() {
  std::lock_guard lk(hooksMu());
  return current();
}

AudioHooks SetAudioHooks(AudioHooks hooks) {
  const AudioHooks builtin = BuiltinAudioHooks();
  if (!hooks.NewDefaultCodec) hooks.NewDefaultCodec = builtin.NewDefaultCodec;
  if (!hooks.NewDevice) hooks.NewDevice = builtin.NewDevice;
  if (!hooks.ListAudioDevices) hooks.ListAudioDevices = builtin.ListAudioDevices;
  std::lock_guard lk(hooksMu());
  // Copied out before the move below replaces it.
  AudioHooks previous = current();
  current() = std::move(hooks);
  return previous;
}

AudioDeviceList AudioDevices() { return CurrentAudioHooks().ListAudioDevices(); }

}  // namespace holvane::media
