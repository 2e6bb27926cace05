// holvane-desktop-bridge-bench: the desktop bridge's cost on the way to the
// daemon. The release bridge runs as a child against the stand-in daemon on
// a Unix socket; in the same run a direct client of the same daemon makes
// the same calls on its own channel. Printed side by side:
//   - p50/p99 of sequential diagnostics.ping lines (write, wait for the
//     answer) against direct Ping calls;
//   - requests per second with 64 lines in flight against 64 concurrent
//     direct callers;
//   - p50/p99 of daemon.snapshot lines (three RPCs each) against the three
//     RPCs made directly.
// Measures only; it never judges the figures.
//
//   holvane-desktop-bridge-bench -bridge <path> [-pings 10000]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "holvane/v1/daemon.grpc.pb.h"
#include "holvane/v1/diagnostics.grpc.pb.h"
#include "holvane/v1/media.grpc.pb.h"
#include "ipc/grpc_conn.h"
#include "ipc/key.h"
#include "ipc/paths.h"
#include "testsupport/child_process.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/temp_dir.h"

using namespace holvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kInFlight = 64;

struct Percentiles {
  double p50 = 0, p99 = 0;  // microseconds
};

Percentiles percentiles(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))];
  };
  return {at(0.50), at(0.99)};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The bridge child and the number of its answers so far.
class BridgeChild {
 public:
  BridgeChild(const std::string& path, const std::map<std::string, std::string>& env)
      : p_(path, {}, env, testsupport::Stdin::kPipe) {}

  // Writes `count` lines and waits for their answers.
  bool roundTrip(const std::string& line, int count = 1) {
    std::string text;
    for (int i = 0; i < count; i++) text += line;
    if (!p_.Write(text)) return false;
    answered_ += static_cast<size_t>(count);
    return p_.WaitForLines(answered_);
  }

  // `total` lines with `inFlight` outstanding at any time.
  bool pipelined(const std::string& line, int total, int inFlight) {
    size_t base = answered_, written = 0;
    auto write = [&](size_t n) {
      std::string text;
      for (size_t i = 0; i < n; i++) text += line;
      written += n;
      return p_.Write(text);
    };
    if (!write(static_cast<size_t>(std::min(inFlight, total)))) return false;
    while (answered_ < base + static_cast<size_t>(total)) {
      if (!p_.WaitForLines(answered_ + 1)) return false;
      answered_ = p_.StdoutLineCount();
      size_t done = answered_ - base;
      size_t want = std::min(static_cast<size_t>(total), done + static_cast<size_t>(inFlight));
      if (want > written && !write(want - written)) return false;
    }
    return true;
  }

  testsupport::ChildProcess& process() { return p_; }

 private:
  testsupport::ChildProcess p_;
  size_t answered_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string bridgePath;
  int64_t pings = 10000;
  FlagSet flags("holvane-desktop-bridge-bench");
  flags.String("bridge", &bridgePath, "", "path of the holvane-desktop-bridge program");
  flags.Int("pings", &pings, 10000, "sequential pings of each kind", 100, 1000000);
  flags.ParseOrExit(argc, argv);
  if (bridgePath.empty()) {
    std::fprintf(stderr, "bridge bench: -bridge is required\n");
    return 2;
  }

  testsupport::TempDir tmp("hvbench");
  ::setenv("XDG_CONFIG_HOME", tmp.Join("config").c_str(), 1);
  auto key = ipc::LoadOrCreateKey(ipc::DefaultKeyPath());
  if (!key) {
    std::fprintf(stderr, "bridge bench: %s\n", key.error().Text().c_str());
    return 1;
  }
  testsupport::FakeDaemon daemon(tmp.Join("d.sock"), *key);
  if (!daemon.Started()) return 1;

  // The direct client: one channel, as the bridge has.
  auto channel = ipc::DialChannel(Context::Background(), daemon.SocketPath(), *key);
  if (!channel) {
    std::fprintf(stderr, "bridge bench: %s\n", channel.error().Text().c_str());
    return 1;
  }
  auto diag = v1::DaemonDiagnosticsService::NewStub(*channel);
  auto svc = v1::DaemonService::NewStub(*channel);
  auto voice = v1::DaemonVoiceService::NewStub(*channel);
  auto directPing = [&] {
    grpc::ClientContext ctx;
    v1::PingResponse resp;
    return diag->Ping(&ctx, {}, &resp).ok();
  };
  auto directSnapshot = [&] {
    grpc::ClientContext c1, c2, c3;
    v1::GetStatusResponse s;
    v1::ListPeersResponse p;
    v1::GetVoiceStatusResponse v;
    return svc->GetStatus(&c1, {}, &s).ok() && svc->ListPeers(&c2, {}, &p).ok() &&
           voice->GetVoiceStatus(&c3, {}, &v).ok();
  };

  BridgeChild bridge(bridgePath, {{"XDG_CONFIG_HOME", tmp.Join("config")},
                                  {"XDG_STATE_HOME", tmp.Join("state")},
                                  {"HOLVANE_DAEMON_SOCKET", daemon.SocketPath()}});
  const std::string pingLine = R"({"id":"1","method":"diagnostics.ping"})"
                               "\n";
  const std::string snapshotLine = R"({"id":"1","method":"daemon.snapshot"})"
                                   "\n";
  // Warm up both: the bridge dials on its first request.
  for (int i = 0; i < 200; i++) {
    if (!bridge.roundTrip(pingLine) || !directPing()) {
      std::fprintf(stderr, "bridge bench: warm-up failed: %s\n", bridge.process().Output().c_str());
      return 1;
    }
  }

  auto timed = [](int n, const std::function<bool()>& once) {
    std::vector<double> us;
    us.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      auto start = Clock::now();
      if (!once()) return std::vector<double>{};
      us.push_back(micros(Clock::now() - start));
    }
    return us;
  };
  int n = static_cast<int>(pings);
  auto bridgePing = percentiles(timed(n, [&] { return bridge.roundTrip(pingLine); }));
  auto direct = percentiles(timed(n, directPing));

  int total = n * 2;
  auto start = Clock::now();
  bool piped = bridge.pipelined(pingLine, total, kInFlight);
  double bridgeRate = piped ? total / std::chrono::duration<double>(Clock::now() - start).count() : 0;
  start = Clock::now();
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kInFlight; t++) {
    callers.emplace_back([&] {
      for (int i = 0; i < total / kInFlight; i++) {
        if (!directPing()) failures++;
      }
    });
  }
  for (auto& t : callers) t.join();
  double directRate = (total / kInFlight * kInFlight) / std::chrono::duration<double>(Clock::now() - start).count();

  int snapshots = std::max(100, n / 5);
  auto bridgeSnap = percentiles(timed(snapshots, [&] { return bridge.roundTrip(snapshotLine); }));
  auto directSnap = percentiles(timed(snapshots, directSnapshot));

  std::printf(
      "bridge diagnostics.ping x%d: p50 %.0f us, p99 %.0f us | direct Ping: p50 %.0f us, p99 %.0f us "
      "(p99 ratio %.2f, goal at most 3)\n",
      n, bridgePing.p50, bridgePing.p99, direct.p50, direct.p99, direct.p99 > 0 ? bridgePing.p99 / direct.p99 : 0);
  std::printf("bridge %d lines in flight: %.0f req/s | %d direct callers: %.0f req/s (ratio %.2f, goal at least 0.5)\n",
              kInFlight, bridgeRate, kInFlight, directRate, directRate > 0 ? bridgeRate / directRate : 0);
  std::printf("bridge daemon.snapshot x%d: p50 %.0f us, p99 %.0f us | direct three RPCs: p50 %.0f us, p99 %.0f us\n",
              snapshots, bridgeSnap.p50, bridgeSnap.p99, directSnap.p50, directSnap.p99);
  bridge.process().CloseStdin();
  bridge.process().Wait();
  return piped && failures == 0 ? 0 : 1;
}
