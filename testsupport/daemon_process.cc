/*
 * Builds the command line and environment for one daemon process, starts it as a child, and later
 * signals it and collects its exit status. The constructor settles the folder first, because the
 * socket, key and state paths derive from it, then wraps the program in the launchers the options
 * ask for. Stop marks the process as stopped before signalling, so the destructor does not signal
 * it again.
 */
#include "testsupport/daemon_process.h"

#include "testsupport/programs.h"

namespace holvane::testsupport {

DaemonProcess::DaemonProcess(Options options) {
  if (options.folder.empty()) {
    ownDir_ = std::make_unique<TempDir>("hvd");
    folder_ = ownDir_->Path();
  } else {
    folder_ = options.folder;
  }
  std::vector<std::string> args = {"-socket", Socket(), "-ipc-key", KeyFile(), "-log-format", "text"};
  if (!options.controlURL.empty()) args.insert(args.end(), {"-control-url", options.controlURL});
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::map<std::string, std::string> env = {
      {"HOLVANE_DEVICE_TOKEN", ""}, {"HOLVANE_DAEMON_JWT", ""}, {"XDG_STATE_HOME", folder_ + "/state"}};
  for (const auto& [k, v] : options.env) env[k] = v;
  std::string program = options.binary;
  if (options.descriptorLimit) {
    const std::string soft = std::to_string(*options.descriptorLimit);
    const std::string hard = std::to_string(options.descriptorHardLimit.value_or(*options.descriptorLimit));
    // The "--" ends prlimit's own options, so what follows is the command to run.
    args.insert(args.begin(), {"--nofile=" + soft + ":" + hard, "--", program});
    program = kPrlimitProgram;
  }
  if (options.netns.empty()) {
    process_ = std::make_unique<ChildProcess>(program, args, env);
  } else {
    // The namespace launcher goes outermost: with both options set and a limit of 64 the order is
    // netns exec, prlimit --nofile=64:64, the daemon.
    args.insert(args.begin(), {"netns", "exec", options.netns, program});
    process_ = std::make_unique<ChildProcess>(kIpProgram, args, env);
  }
}

DaemonProcess::~DaemonProcess() {
  if (!stopped_) Stop();
}

bool DaemonProcess::Ready() { return process_->WaitForOutput("Daemon ready. Waiting for IPC commands."); }

std::map<std::string, std::string> DaemonProcess::ClientEnv() const {
  return {{"HOME", folder_},
          {"XDG_CONFIG_HOME", folder_ + "/config"},
          {"XDG_STATE_HOME", folder_ + "/state"},
          {"HOLVANE_DAEMON_SOCKET", Socket()}};
}

std::optional<int> DaemonProcess::Stop(int sig, std::chrono::milliseconds timeout) {
  stopped_ = true;
  process_->Signal(sig);
  return process_->Wait(timeout);
}

}  // namespace holvane::testsupport
