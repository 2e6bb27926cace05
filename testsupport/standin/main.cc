// holvane-standin: the stand-ins of the servers outside the system, as a
// program of its own, for runs outside a test process (namespace labs,
// `make run`, benchmarks).
//
//   holvane-standin -script lab.json [-address 10.0.0.1] [-log events.jsonl]
//                   [-ca-file ca.pem] [-ready-file ready.json]
//
// Once every server listens it prints one JSON line on standard output
// (and writes it to -ready-file): where the servers are and which
// certificate authority to trust (StandIn::Ready). SIGUSR1 expires every
// access token the control plane has issued (logged as
// "access_tokens_expired"), as time would. It runs until SIGTERM or
// SIGINT, then stops the servers and exits 0. Exit status 2: a bad option
// or script; 1: the servers could not start.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "base/flags.h"
#include "base/json_writer.h"
#include "base/private_file.h"
#include "testsupport/standin/standin.h"
#include "testsupport/stop_signals.h"

namespace {

using namespace holvane;
using namespace holvane::testsupport;

int fail(int status, const std::string& text) {
  std::cerr << "holvane-standin: " << text << "\n";
  return status;
}

int run(int argc, char** argv) {
  // SIGUSR1 expires the control plane's access tokens (below).
  sigset_t signals = BlockStopSignals({SIGUSR1});

  std::string scriptPath, address, logPath, caFile, readyFile;
  FlagSet flags("holvane-standin");
  flags.String("script", &scriptPath, "", "the JSON script of the servers to run (required)");
  flags.String("address", &address, "", "the address every server listens on, instead of the script's");
  flags.String("log", &logPath, "", "a file for the log, one JSON object per line");
  flags.String("ca-file", &caFile, "", "where to copy the certificate of the authority the servers use");
  flags.String("ready-file", &readyFile, "", "where to write the line printed once the servers listen");
  flags.ParseOrExit(argc, argv);
  if (scriptPath.empty()) return fail(2, "-script is required");

  auto text = ReadWholeFile(scriptPath);
  if (!text) return fail(2, text.error().Text());
  auto script = ParseScript(*text);
  if (!script) return fail(2, scriptPath + ": " + script.error().Text());
  if (!address.empty()) script->Address = address;

  auto log = EventLog::Open(logPath);
  if (!log) return fail(1, log.error().Text());
  auto standin = StandIn::Start(*script, log->get());
  if (!standin) return fail(1, standin.error().Text());

  if (!caFile.empty()) {
    std::error_code ec;
    std::filesystem::copy_file(TestCA::Shared().CertFile(), caFile, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec) return fail(1, "copy the authority's certificate to " + caFile + ": " + ec.message());
  }
  std::string ready = EncodeJson((*standin)->Ready()).value() + "\n";
  if (!readyFile.empty()) {
    // Written whole under another name first, so that a reader never sees half of it.
    std::string tmp = readyFile + ".tmp";
    if (auto w = WritePrivateFile(tmp, ready); !w) return fail(1, w.error().Text());
    std::error_code ec;
    std::filesystem::rename(tmp, readyFile, ec);
    if (ec) return fail(1, "write " + readyFile + ": " + ec.message());
  }
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  std::fflush(stdout);

  while (WaitForSignal(signals) == SIGUSR1) {
    (*standin)->Control().ExpireAccessTokens();
    (*log)->Write("control", {{"event", "access_tokens_expired"}});
  }
  standin->reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
