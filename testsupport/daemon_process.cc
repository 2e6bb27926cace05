#include "testsupport/daemon_process.h"

namespace holvane::testsupport {

DaemonProcess::DaemonProcess(Options options) {
  std::vector<std::string> args = {"-state-dir", StateDir(), "-socket",     Socket(),
                                   "-ipc-key",   KeyFile(),  "-log-format", "text"};
  if (!options.controlURL.empty()) args.insert(args.end(), {"-control-url", options.controlURL});
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::map<std::string, std::string> env = {{"HOLVANE_DEVICE_TOKEN", ""}, {"HOLVANE_DAEMON_JWT", ""}};
  for (const auto& [k, v] : options.env) env[k] = v;
  process_ = std::make_unique<ChildProcess>(options.binary, args, env);
}

DaemonProcess::~DaemonProcess() {
  if (!stopped_) Stop();
}

bool DaemonProcess::Ready() { return process_->WaitForOutput("Daemon ready. Waiting for IPC commands."); }

std::map<std::string, std::string> DaemonProcess::ClientEnv() const {
  return {{"HOME", dir_.Path()}, {"XDG_CONFIG_HOME", dir_.Join("config")}, {"HOLVANE_DAEMON_SOCKET", Socket()}};
}

std::optional<int> DaemonProcess::Stop(int sig, std::chrono::milliseconds timeout) {
  stopped_ = true;
  process_->Signal(sig);
  return process_->Wait(timeout);
}

}  // namespace holvane::testsupport
