// A PulseAudio server of a test's own, for the sound-card path through
// PortAudio: its own HOME, whose ~/.asoundrc names the server's sinks and
// sources as ALSA devices (PortAudio lists and opens those), its own
// runtime folder, the native protocol on a socket there without
// authentication, shared memory off, and neither a session bus nor a
// display to reach (nothing of the caller's session). Null sinks are
// paced playback devices whose monitors capture what was played; a sine
// source is a microphone that hears a tone.
//
// Env() is what a program needs to use it (the test's own process, or a
// daemon started with it). The server is stopped by its pid when the
// object goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/command.h"
#include "base/result.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace holvane::testsupport {

inline constexpr const char* kPulseaudioProgram = "/usr/bin/pulseaudio";
inline constexpr const char* kPactlProgram = "/usr/bin/pactl";
inline constexpr const char* kParecProgram = "/usr/bin/parec";

class PulseServer {
 public:
  struct Options {
    // Lines of the server's start-up script after its protocol module
    // ("load-module module-null-sink sink_name=out ...", "set-default-sink
    // out").
    std::vector<std::string> script;
    // ALSA devices in ~/.asoundrc: device name and the sink or source it
    // opens.
    std::vector<std::pair<std::string, std::string>> pcms;
    // The source whose listing shows that the server is ready.
    std::string readySource;
  };

  // Starts the server and waits until it lists `readySource`.
  static Result<std::unique_ptr<PulseServer>> Start(const Options& options);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // HOME, XDG_RUNTIME_DIR and PULSE_SERVER for a program that uses it.
  std::map<std::string, std::string> Env() const;
  // "unix:<socket>".
  const std::string& Address() const { return address_; }
  std::string Log();
  // pactl with `args` against this server.
  Result<CommandOutput> Pactl(const std::vector<std::string>& args);
  // Records `source` (mono, 48 kHz, 16-bit) until `enough` holds for the
  // samples so far or `limit` passes; the samples.
  std::vector<int16_t> Record(const std::string& source, const std::function<bool(const std::vector<int16_t>&)>& enough,
                              std::chrono::milliseconds limit);

 private:
  PulseServer() = default;

  TempDir dir_{"hvpulse"};
  std::string address_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace holvane::testsupport
