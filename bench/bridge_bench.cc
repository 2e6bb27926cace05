// holvane-desktop-bridge-bench: the desktop bridge's cost on the way to the
// daemon. The release bridge runs as a child against the stand-in daemon on
// a Unix socket; in the same run a direct client of the same daemon makes
// the same calls on its own channel, and cat as a child echoes lines, which
// shows what the two pipes alone cost a line. Each round measures them all,
// one after the other:
//   - p50/p99 of sequential diagnostics.ping lines (write, wait for the
//     answer) against direct Ping calls and against lines echoed by cat;
//   - requests per second with 64 lines in flight against 64 concurrent
//     direct callers;
//   - p50/p99 of daemon.snapshot lines (three RPCs each) against the three
//     RPCs made directly.
// Printed are the median and the range over the rounds of each figure, and
// of each round's own ratio of bridge to direct, with the load average:
// on a shared machine the rounds differ more than the programs do.
// Measures only; it never judges the figures.
//
//   holvane-desktop-bridge-bench -bridge <path> [-pings 10000] [-rounds 5]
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
#include "figures.h"
#include "holvane/v1/daemon.grpc.pb.h"
#include "holvane/v1/diagnostics.grpc.pb.h"
#include "holvane/v1/media.grpc.pb.h"
#include "ipc/grpc_conn.h"
#include "ipc/key.h"
#include "ipc/paths.h"
#include "testsupport/child_process.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/programs.h"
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

// A child on two pipes and the number of its answer lines so far. Its
// answers are read by the thread that waits for them, as the desktop shell
// reads the bridge's on its main loop; a reader thread of our own would put
// a wake-up of its own into every line's time, one the direct client has no
// counterpart of.
class LineChild {
 public:
  LineChild(const std::string& path, const std::map<std::string, std::string>& env)
      : p_(path, {}, env, testsupport::Stdin::kPipe, testsupport::StdoutReader::kWaiter) {}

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

// One round's figures; a rate of 0 or empty percentiles mark a failure.
struct Round {
  Percentiles bridgePing, directPing, catLine, bridgeSnap, directSnap;
  double bridgeRate = 0, directRate = 0;
};

// Each round's value of one figure, then its median and range.
struct Spread {
  std::vector<double> v;
  double median() const { return bench::Median(v); }
  double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
  std::string text(const char* unit) const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.0f%s (%.0f-%.0f)", median(), unit, min(), max());
    return buf;
  }
  std::string ratio() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f (%.2f-%.2f)", median(), min(), max());
    return buf;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string bridgePath;
  int64_t pings = 10000, rounds = 5;
  FlagSet flags("holvane-desktop-bridge-bench");
  flags.String("bridge", &bridgePath, "", "path of the holvane-desktop-bridge program");
  flags.Int("pings", &pings, 10000, "sequential pings of each kind in each round", 100, 1000000);
  flags.Int("rounds", &rounds, 5, "rounds, each measuring everything once", 1, 100);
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

  LineChild bridge(bridgePath, {{"XDG_CONFIG_HOME", tmp.Join("config")},
                                {"XDG_STATE_HOME", tmp.Join("state")},
                                {"HOLVANE_DAEMON_SOCKET", daemon.SocketPath()}});
  LineChild cat(testsupport::kCatProgram, {});
  const std::string pingLine = R"({"id":"1","method":"diagnostics.ping"})"
                               "\n";
  const std::string snapshotLine = R"({"id":"1","method":"daemon.snapshot"})"
                                   "\n";
  // Warm up all three: the bridge dials on its first request.
  for (int i = 0; i < 200; i++) {
    if (!bridge.roundTrip(pingLine) || !directPing() || !cat.roundTrip(pingLine)) {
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
  auto rate = [](int total, Clock::time_point start) {
    return total / std::chrono::duration<double>(Clock::now() - start).count();
  };
  const int n = static_cast<int>(pings);
  const int total = n * 2;
  const int snapshots = std::max(100, n / 5);
  std::atomic<int> failures{0};

  auto measure = [&] {
    Round r;
    r.bridgePing = percentiles(timed(n, [&] { return bridge.roundTrip(pingLine); }));
    r.directPing = percentiles(timed(n, directPing));
    r.catLine = percentiles(timed(n, [&] { return cat.roundTrip(pingLine); }));

    auto start = Clock::now();
    if (bridge.pipelined(pingLine, total, kInFlight)) r.bridgeRate = rate(total, start);
    start = Clock::now();
    std::vector<std::thread> callers;
    for (int t = 0; t < kInFlight; t++) {
      callers.emplace_back([&] {
        for (int i = 0; i < total / kInFlight; i++) {
          if (!directPing()) failures++;
        }
      });
    }
    for (auto& t : callers) t.join();
    r.directRate = rate(total / kInFlight * kInFlight, start);

    r.bridgeSnap = percentiles(timed(snapshots, [&] { return bridge.roundTrip(snapshotLine); }));
    r.directSnap = percentiles(timed(snapshots, directSnapshot));
    return r;
  };

  const std::string loadBefore = bench::LoadAverage();
  Spread bp50, bp99, dp50, dp99, cp50, cp99, p99Ratio, bRate, dRate, rateRatio, bs50, bs99, ds50, ds99;
  bool complete = true;
  for (int64_t i = 0; i < rounds; i++) {
    Round r = measure();
    complete = complete && r.bridgeRate > 0 && r.bridgePing.p99 > 0 && r.bridgeSnap.p99 > 0 && r.catLine.p99 > 0;
    bp50.v.push_back(r.bridgePing.p50), bp99.v.push_back(r.bridgePing.p99);
    dp50.v.push_back(r.directPing.p50), dp99.v.push_back(r.directPing.p99);
    cp50.v.push_back(r.catLine.p50), cp99.v.push_back(r.catLine.p99);
    p99Ratio.v.push_back(r.directPing.p99 > 0 ? r.bridgePing.p99 / r.directPing.p99 : 0);
    bRate.v.push_back(r.bridgeRate), dRate.v.push_back(r.directRate);
    rateRatio.v.push_back(r.directRate > 0 ? r.bridgeRate / r.directRate : 0);
    bs50.v.push_back(r.bridgeSnap.p50), bs99.v.push_back(r.bridgeSnap.p99);
    ds50.v.push_back(r.directSnap.p50), ds99.v.push_back(r.directSnap.p99);
  }

  std::printf("bridge bench: %lld rounds, median (min-max) over the rounds; load average %s before, %s after\n",
              static_cast<long long>(rounds), loadBefore.c_str(), bench::LoadAverage().c_str());
  std::printf(
      "bridge diagnostics.ping x%d: p50 %s, p99 %s | direct Ping: p50 %s, p99 %s | p99 ratio %s, goal at most 2\n", n,
      bp50.text(" us").c_str(), bp99.text(" us").c_str(), dp50.text(" us").c_str(), dp99.text(" us").c_str(),
      p99Ratio.ratio().c_str());
  std::printf("  a line echoed by cat over the same two pipes: p50 %s, p99 %s\n", cp50.text(" us").c_str(),
              cp99.text(" us").c_str());
  std::printf("bridge %d lines in flight: %s | %d direct callers: %s | ratio %s, goal at least 0.6\n", kInFlight,
              bRate.text(" req/s").c_str(), kInFlight, dRate.text(" req/s").c_str(), rateRatio.ratio().c_str());
  std::printf("bridge daemon.snapshot x%d: p50 %s, p99 %s | direct three RPCs: p50 %s, p99 %s\n", snapshots,
              bs50.text(" us").c_str(), bs99.text(" us").c_str(), ds50.text(" us").c_str(), ds99.text(" us").c_str());
  bridge.process().CloseStdin();
  bridge.process().Wait();
  cat.process().CloseStdin();
  cat.process().Wait();
  return complete && failures == 0 ? 0 : 1;
}
