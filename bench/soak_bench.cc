// holvane-soak-bench: one daemon (A) in the mesh lab, in a network with
// five peers (B to F, all open on the lab's segment, ICE on), run through
// weeks of a group's events in minutes with the daemon's lab speed-up: its
// own mesh polls and their connectivity reports, path changes (a forced
// relay on both sides of a pair, then the ICE retry back to direct: two
// changes), voice joins and leaves, and disconnects with connects. Every
// 1,000 events the drivers pause at a quiet point (voice left, every path
// direct) and A's threads, descriptors, mapped and resident memory are
// sampled (each the floor over five seconds: the polls go on) with the
// bytes of its log file, beside B's (a peer that took part in the path
// changes only) in the same run. GetStatus and the diagnostics Ping
// (which reads nothing: the floor of a call at the same moments) are
// timed before the first event and after the last. Prints the table, each
// column's largest departure from the first sample after events began,
// the log's bytes per 1,000 events, and how long a forced relay took back
// to direct. Measures only; it never judges the figures.
//
//   holvane-soak-bench -holvaned path [-polls 10000] [-path-changes 1000]
//       [-voice 500] [-reconnects 100] [-speedup 1000] [-peer-speedup 100]
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "base/flags.h"
#include "daemon_client.h"
#include "figures.h"
#include "testsupport/mesh_lab.h"
#include "testsupport/netns.h"
#include "testsupport/proc_figures.h"
#include "testsupport/programs.h"
#include "testsupport/pulse_server.h"
#include "testsupport/test_ca.h"

using namespace holvane;
using namespace std::chrono_literals;
using bench::DaemonClient;
using testsupport::MeshLab;
using testsupport::ProcFigures;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStatusCalls = 1000;
// How long a voice call lasts before its leave.
constexpr auto kInCall = 100ms;
// How long a pair may take back to direct after a forced relay, and the
// whole mesh after a reconnect, before the run gives up on it.
constexpr auto kDirectTimeout = 120s;
// How often a path driver asks both daemons of its pair for their paths.
constexpr auto kDirectPoll = 50ms;
// At a sample, once the drivers paused and every path is direct, the
// mesh polls still run (every 30 ms at the speed-up of 1000), each with a
// report per peer sent on a short task: a single read catches whatever
// polls and reports are in flight. A's and B's figures are each the
// floor of kFloorReads reads kFloorStep apart, what the daemon holds
// between them. Read every 100 ms, A's descriptors ranged from 45 to 81
// and its threads from 71 to 88 (each request's socket, the multi
// handle's descriptors, the senders at work); on a loaded machine the
// control plane answered slowly enough that two seconds of reads found
// no gap between requests in 3 samples of 120.
constexpr int kFloorReads = 50;
constexpr auto kFloorStep = 100ms;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The drivers' turns: each event runs inside Enter/Leave; Pause waits for
// those under way and holds new ones back until Resume (a sample, a
// reconnect). Not a shared mutex: drivers that take their turns back to
// back would keep a writer waiting for ever.
class Gate {
 public:
  bool Enter() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !paused_ || stop_; });
    if (stop_) return false;
    active_++;
    return true;
  }
  void Leave() {
    std::lock_guard lk(mu_);
    active_--;
    cv_.notify_all();
  }
  void Pause() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !paused_; });
    paused_ = true;
    cv_.wait(lk, [&] { return active_ == 0; });
  }
  void Resume() {
    std::lock_guard lk(mu_);
    paused_ = false;
    cv_.notify_all();
  }
  void Stop() {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool stop_ = false;
  int active_ = 0;
};

struct Sample {
  uint64_t events = 0, polls = 0, reports = 0, pathChanges = 0, voice = 0, reconnects = 0;
  double seconds = 0;
  ProcFigures a, b;
  uint64_t logBytes = 0;
};

struct Counts {
  std::atomic<uint64_t> pathChanges{0}, voice{0}, reconnects{0}, failures{0};
};

uint64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

class Soak {
 public:
  struct Options {
    std::string holvaned;
    size_t peers = 5;
    int64_t speedup = 1000, peerSpeedup = 100;
    uint64_t polls = 10000, pathChanges = 1000, voice = 500, reconnects = 100, sampleEvery = 1000;
  };

  explicit Soak(Options o) : o_(std::move(o)) {}

  Result<void> Run() {
    if (auto up = setUp(); !up) return up;
    auto before = statusCalls();
    if (!before) return Fail("GetStatus at the start", before.error());
    started_ = Clock::now();
    if (auto s = sample(); !s) return s;

    std::vector<std::thread> drivers;
    for (size_t p = 1; p <= o_.peers; p++) drivers.emplace_back([this, p] { pathDriver(p); });
    drivers.emplace_back([this] { voiceDriver(); });
    drivers.emplace_back([this] { reconnectDriver(); });
    Result<void> sampled = Ok();
    while (!finished()) {
      std::this_thread::sleep_for(50ms);
      if (failure()) break;
      if (events() < samples_.back().events - samples_.back().events % o_.sampleEvery + o_.sampleEvery) continue;
      gate_.Pause();
      sampled = sample();
      gate_.Resume();
      if (!sampled) break;
    }
    gate_.Stop();
    for (auto& t : drivers) t.join();
    if (!sampled) return sampled;
    if (auto f = failure()) return Fail(*f);
    if (auto s = sample(); !s) return s;
    auto after = statusCalls();
    if (!after) return Fail("GetStatus at the end", after.error());
    print(*before, *after);
    return Ok();
  }

 private:
  using Calls = std::pair<bench::Spread, bench::Spread>;  // GetStatus, Ping

  Result<void> setUp() {
    MeshLab::Options lo;
    lo.holvaned = o_.holvaned;
    lo.nats.assign(o_.peers + 1, testsupport::Nat::kOpen);
    lo.audio = true;
    lo.tag = "sk";
    auto lab = MeshLab::Build(lo);
    if (!lab) return Fail("build the lab", lab.error());
    lab_ = std::move(*lab);
    for (auto side : lab_->Sides()) {
      const int64_t speedup = side == MeshLab::kA ? o_.speedup : o_.peerSpeedup;
      auto started = lab_->StartDaemon(side, {"-lab-speedup", std::to_string(speedup), "-log-file", logFile(side)});
      if (!started) return Fail(MeshLab::Name(side), started.error());
    }
    if (auto c = lab_->ConnectAll(lab_->Sides()); !c) return Fail("connect and enter", c.error());
    for (auto side : lab_->Sides()) {
      auto c = DaemonClient::Dial(*lab_, side);
      if (!c) return Fail(MeshLab::Name(side), c.error());
      clients_.push_back(std::make_unique<DaemonClient>(std::move(*c)));
      for (const auto& p : lab_->Control().Peers()) {
        if (p.userId == MeshLab::UserOf(side)) keys_.push_back(p.publicKey);
      }
      if (keys_.size() != clients_.size()) return Fail(Error(MeshLab::Name(side) + " is not registered"));
    }
    if (!allDirect()) return Fail(Error("the mesh is not direct"));
    pollsAtStart_ = lab_->Control().ConfigFetches(keys_[MeshLab::kA]);
    reportsAtStart_ = lab_->Control().ReportsFrom(MeshLab::UserOf(MeshLab::kA));
    return Ok();
  }

  std::string logFile(MeshLab::Side side) const { return lab_->Folder(side) + "/holvaned.log"; }

  uint64_t polls() const { return lab_->Control().ConfigFetches(keys_[MeshLab::kA]) - pollsAtStart_; }
  uint64_t events() const { return polls() + counts_.pathChanges + counts_.voice + counts_.reconnects; }
  bool finished() const {
    return polls() >= o_.polls && counts_.pathChanges >= o_.pathChanges && counts_.voice >= 2 * o_.voice &&
           counts_.reconnects >= 2 * o_.reconnects;
  }

  std::optional<Error> failure() {
    std::lock_guard lk(failMu_);
    return failed_;
  }
  void fail(std::string why) {
    std::lock_guard lk(failMu_);
    if (!failed_) failed_ = Error(std::move(why));
    gate_.Stop();
  }

  // Whether `viewer` lists the peer `side` as direct.
  bool directFrom(MeshLab::Side viewer, MeshLab::Side side) {
    auto peers = clients_[viewer]->ListPeers();
    if (!peers) return false;
    for (const auto& p : peers->peers()) {
      if (p.public_key() == keys_[side]) return p.path() == v1::PATH_DIRECT;
    }
    return false;
  }
  bool pairDirect(MeshLab::Side p) { return directFrom(MeshLab::kA, p) && directFrom(p, MeshLab::kA); }
  bool allDirect() {
    for (auto end = Clock::now() + kDirectTimeout; Clock::now() < end; std::this_thread::sleep_for(kDirectPoll)) {
      bool all = true;
      for (size_t p = 1; p <= o_.peers && all; p++) all = pairDirect(p);
      if (all) return true;
    }
    return false;
  }

  // A forced relay on both sides of the pair A-p, then the ICE retry back
  // to direct: two path changes.
  void pathDriver(MeshLab::Side p) {
    while (counts_.pathChanges < o_.pathChanges && gate_.Enter()) {
      const auto start = Clock::now();
      bool ok =
          clients_[MeshLab::kA]->ForceDERP(keys_[p], "soak") && clients_[p]->ForceDERP(keys_[MeshLab::kA], "soak");
      if (ok) {
        counts_.pathChanges++;
        auto end = start + kDirectTimeout;
        while (!(ok = pairDirect(p)) && Clock::now() < end) std::this_thread::sleep_for(kDirectPoll);
        if (ok) {
          counts_.pathChanges++;
          std::lock_guard lk(cyclesMu_);
          cycleSeconds_.push_back(secondsSince(start));
        } else {
          fail(fmt::format("A-{} not direct again within {} s", MeshLab::Name(p), kDirectTimeout.count()));
        }
      } else {
        fail(fmt::format("ForceDERP A-{} refused", MeshLab::Name(p)));
      }
      gate_.Leave();
    }
  }

  // How far the run is, 0 to 1: the polls' or the path changes' share of
  // their counts, whichever is behind. The voice calls and the reconnects
  // keep to it, so that every kind of event runs from the first sample to
  // the last.
  double progress() const {
    auto share = [](uint64_t done, uint64_t want) {
      return want == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(want));
    };
    return std::min(share(polls(), o_.polls), share(counts_.pathChanges, o_.pathChanges));
  }
  // Waits until the run has come `share` of the way; false when it stops.
  bool waitForProgress(double share) {
    while (progress() < share) {
      if (failure() || finished()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // A voice join, a moment in the call, and the leave: two events.
  void voiceDriver() {
    for (uint64_t call = 0; call < o_.voice; call++) {
      if (!waitForProgress(static_cast<double>(call) / static_cast<double>(o_.voice)) || !gate_.Enter()) return;
      if (clients_[MeshLab::kA]->VoiceJoin()) {
        counts_.voice++;
        std::this_thread::sleep_for(kInCall);
        if (clients_[MeshLab::kA]->VoiceLeave()) {
          counts_.voice++;
        } else {
          fail("VoiceLeave failed");
        }
      } else {
        fail("VoiceJoin failed");
      }
      gate_.Leave();
    }
  }

  // A disconnect and a connect (with the network entered again), spread
  // over the run: two events, with the other drivers paused meanwhile.
  void reconnectDriver() {
    for (uint64_t k = 1; k <= o_.reconnects; k++) {
      if (!waitForProgress(static_cast<double>(k) / static_cast<double>(o_.reconnects + 1))) return;
      gate_.Pause();
      if (auto d = lab_->Command(MeshLab::kA, "Disconnect"); !d) {
        fail("Disconnect: " + d.error().Text());
      } else {
        counts_.reconnects++;
        if (auto c = lab_->ConnectAndEnter(MeshLab::kA); !c) {
          fail("Connect: " + c.error().Text());
        } else {
          // The paths come back direct while the drivers go on: a path
          // driver waits for its pair, a sample for every pair.
          counts_.reconnects++;
        }
      }
      gate_.Resume();
    }
  }

  Result<void> sample() {
    if (!allDirect()) return Fail(Error("the mesh is not direct at a sample"));
    Sample s;
    std::tie(s.a, s.b) =
        floorsOf(lab_->Daemon(MeshLab::kA)->Process().Pid(), lab_->Daemon(MeshLab::kB)->Process().Pid());
    s.polls = polls();
    s.reports = lab_->Control().ReportsFrom(MeshLab::UserOf(MeshLab::kA)) - reportsAtStart_;
    s.pathChanges = counts_.pathChanges;
    s.voice = counts_.voice;
    s.reconnects = counts_.reconnects;
    s.events = events();
    s.seconds = samples_.empty() ? 0 : secondsSince(started_);
    s.logBytes = fileSize(logFile(MeshLab::kA));
    samples_.push_back(s);
    printRow(s);
    return Ok();
  }

  // The floors of both daemons' figures over the same reads.
  static std::pair<ProcFigures, ProcFigures> floorsOf(pid_t a, pid_t b) {
    auto lower = [](ProcFigures& f, const ProcFigures& now) {
      f.threads = std::min(f.threads, now.threads);
      f.fds = std::min(f.fds, now.fds);
      f.vmSizeMiB = std::min(f.vmSizeMiB, now.vmSizeMiB);
      f.rssMiB = std::min(f.rssMiB, now.rssMiB);
    };
    ProcFigures fa = testsupport::ReadProcFigures(a), fb = testsupport::ReadProcFigures(b);
    for (int i = 1; i < kFloorReads; i++) {
      std::this_thread::sleep_for(kFloorStep);
      lower(fa, testsupport::ReadProcFigures(a));
      lower(fb, testsupport::ReadProcFigures(b));
    }
    return {fa, fb};
  }

  Result<Calls> statusCalls() {
    DaemonClient& a = *clients_[MeshLab::kA];
    auto us = bench::TimedInTurns(kStatusCalls, {[&] { return a.GetStatus(); }, [&] { return a.Ping(); }});
    if (us.empty()) return Fail(Error("a call failed"));
    return Calls{bench::SpreadOf(us[0]), bench::SpreadOf(us[1])};
  }

  static void printHeader() {
    std::puts(fmt::format("{:>7} {:>6} {:>7} {:>5} {:>5} {:>4} {:>6} | {:>7} {:>4} {:>10} {:>9} {:>10} {:>8} | "
                          "{:>5} {:>4} {:>10} {:>9}",
                          "events", "polls", "reports", "paths", "voice", "conn", "time s", "threads", "fds",
                          "VmSize MiB", "VmRSS MiB", "log bytes", "log/1000", "B thr", "B fd", "B VmSize", "B VmRSS")
                  .c_str());
  }

  void printRow(const Sample& s) {
    if (samples_.size() == 1) printHeader();
    double perThousand = 0;
    if (samples_.size() > 1) {
      const Sample& prev = samples_[samples_.size() - 2];
      if (s.events > prev.events) perThousand = logRate(prev, s);
    }
    std::puts(fmt::format("{:>7} {:>6} {:>7} {:>5} {:>5} {:>4} {:>6.0f} | {:>7} {:>4} {:>10.1f} {:>9.1f} "
                          "{:>10} {:>8.0f} | {:>5} {:>4} {:>10.1f} {:>9.1f}",
                          s.events, s.polls, s.reports, s.pathChanges, s.voice, s.reconnects, s.seconds, s.a.threads,
                          s.a.fds, s.a.vmSizeMiB, s.a.rssMiB, s.logBytes, perThousand, s.b.threads, s.b.fds,
                          s.b.vmSizeMiB, s.b.rssMiB)
                  .c_str());
    std::fflush(stdout);
  }

  // A's log bytes per 1,000 events from `p` to `s`.
  static double logRate(const Sample& p, const Sample& s) {
    return static_cast<double>(s.logBytes - p.logBytes) * 1000.0 / static_cast<double>(s.events - p.events);
  }

  // Each column's largest departure from the first sample after events
  // began (the one at `sampleEvery`), in per cent of it.
  void print(const Calls& before, const Calls& after) {
    std::printf("\nsoak: %zu samples over %.0f s; load %s\n", samples_.size(), secondsSince(started_),
                bench::LoadAverage().c_str());
    if (samples_.size() >= 3) {
      const Sample& first = samples_[1];
      auto spread = [&](auto get) {
        double worst = 0;
        for (size_t i = 1; i < samples_.size(); i++) {
          double v = get(samples_[i]), base = get(first);
          if (base != 0) worst = std::max(worst, std::abs(v - base) / base * 100);
        }
        return worst;
      };
      // The log's rate, bytes per 1,000 events between samples: the log
      // itself grows by what each event says.
      std::vector<double> rates;
      for (size_t i = 2; i < samples_.size(); i++) {
        const Sample& p = samples_[i - 1];
        const Sample& s = samples_[i];
        if (s.events > p.events) rates.push_back(logRate(p, s));
      }
      const auto [lo, hi] = std::minmax_element(rates.begin(), rates.end());
      std::printf(
          "largest departure from the sample at %llu events: A threads %.1f %%, fds %.1f %%, VmSize %.1f %%, VmRSS "
          "%.1f %% | B threads %.1f %%, fds %.1f %%, VmSize %.1f %%, VmRSS %.1f %%\n",
          static_cast<unsigned long long>(first.events), spread([](const Sample& s) { return double(s.a.threads); }),
          spread([](const Sample& s) { return double(s.a.fds); }),
          spread([](const Sample& s) { return s.a.vmSizeMiB; }), spread([](const Sample& s) { return s.a.rssMiB; }),
          spread([](const Sample& s) { return double(s.b.threads); }),
          spread([](const Sample& s) { return double(s.b.fds); }),
          spread([](const Sample& s) { return s.b.vmSizeMiB; }), spread([](const Sample& s) { return s.b.rssMiB; }));
      if (!rates.empty()) std::printf("A's log: %.0f to %.0f bytes per 1,000 events between samples\n", *lo, *hi);
    }
    {
      std::lock_guard lk(cyclesMu_);
      std::printf("a forced relay back to direct: p50 %.2f s, p90 %.2f s, longest %.2f s over %zu\n",
                  bench::Quantile(cycleSeconds_, 0.5), bench::Quantile(cycleSeconds_, 0.9),
                  bench::Quantile(cycleSeconds_, 1.0), cycleSeconds_.size());
    }
    std::printf(
        "A GetStatus p50 %.0f / p99 %.0f us before the first event, p50 %.0f / p99 %.0f us after the last "
        "(Ping, the floor: p99 %.0f us before, %.0f us after)\n",
        before.first.p50, before.first.p99, after.first.p50, after.first.p99, before.second.p99, after.second.p99);
  }

  Options o_;
  std::unique_ptr<MeshLab> lab_;
  std::vector<std::unique_ptr<DaemonClient>> clients_;
  std::vector<std::string> keys_;  // by side
  uint64_t pollsAtStart_ = 0, reportsAtStart_ = 0;
  Counts counts_;
  std::mutex cyclesMu_;
  std::vector<double> cycleSeconds_;  // forced relay to direct again, per pair
  Gate gate_;
  std::mutex failMu_;
  std::optional<Error> failed_;
  std::vector<Sample> samples_;
  Clock::time_point started_;
};

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("holvane-soak-bench");
  Soak::Options o;
  int64_t peers = 5, polls = 10000, paths = 1000, voice = 500, reconnects = 100, every = 1000;
  flags.String("holvaned", &o.holvaned, "", "the daemon program (required)");
  flags.Int("peers", &peers, 5, "the peers of A's network", 1, 20);
  flags.Int("polls", &polls, 10000, "A's mesh polls (each with its reports) at least", 0, 1000000);
  flags.Int("path-changes", &paths, 1000, "path changes: a forced relay and the ICE retry back to direct are two", 0,
            100000);
  flags.Int("voice", &voice, 500, "voice joins, each with its leave", 0, 100000);
  flags.Int("reconnects", &reconnects, 100, "disconnects, each with its connect", 0, 10000);
  flags.Int("sample-every", &every, 1000, "events between samples", 10, 1000000);
  flags.Int("speedup", &o.speedup, 1000, "A's lab speed-up of the mesh poll and the ICE retry", 1, 100000);
  flags.Int("peer-speedup", &o.peerSpeedup, 100, "the peers' lab speed-up", 1, 100000);
  flags.ParseOrExit(argc, argv);
  if (o.holvaned.empty()) {
    std::puts("soak bench: -holvaned is required");
    return 2;
  }
  if (!testsupport::HaveRoot()) {
    std::puts("soak bench: needs root");
    return 1;
  }
  if (::access(testsupport::kPulseaudioProgram, X_OK) != 0) {
    std::puts("soak bench: needs pulseaudio");
    return 1;
  }
  o.peers = static_cast<size_t>(peers);
  o.polls = polls;
  o.pathChanges = paths;
  o.voice = voice;
  o.reconnects = reconnects;
  o.sampleEvery = every;
  testsupport::TestCA::Shared().TrustForProcess();
  std::printf(
      "soak bench: A in a network of %zu open peers, mesh poll every %lld ms (speed-up %lld; peers %lld), load %s\n",
      o.peers, static_cast<long long>(30000 / o.speedup), static_cast<long long>(o.speedup),
      static_cast<long long>(o.peerSpeedup), bench::LoadAverage().c_str());
  std::fflush(stdout);
  Soak soak(o);
  if (auto r = soak.Run(); !r) {
    std::printf("soak bench: %s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}
