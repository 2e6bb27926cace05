// holvane-mesh-scale-bench: how one daemon's cost grows with the members
// of its mesh. For each size N the mesh lab runs N real daemons, all open
// on the lab's segment and members of one network; the one in the middle
// (index N/2) is measured. Per size:
//   - relay: a lab with -disable-ice, from the last EnterNetwork returning
//     until every daemon has had an answer from every other to pings sent
//     to all of them at once (every 500 ms to those not answered yet), and
//     what the relay forwarded and dropped meanwhile;
//   - direct: a lab with ICE on, from the last EnterNetwork until every
//     daemon lists every other as "direct";
//   - once settled (5 s after that), over 30 s: the measured daemon's CPU
//     (per cent of one core), then its resident memory, threads and open
//     descriptors, and the control plane's requests and signalling
//     messages per second from the whole lab;
//   - GetStatus and ListPeers through its IPC socket (p50, p99), in turns
//     with the diagnostics Ping (which reads nothing: the floor of a call
//     on the same machine at the same moments), and daemon.snapshot
//     through the release bridge;
//   - 20 rounds of pings to every peer at once, 100 ms apart: answered,
//     lost, round trip;
//   - the bridge with 64 requests (diagnostics.ping) in flight: its
//     throughput and p99 beside 64 direct callers of the same daemon.
// Per-peer columns: CPU divided by the N-1 peers; memory, threads and
// descriptors as the growth over the N = 2 line of the same run, divided
// by the peers added (N - 2). A size that the machine cannot hold (the lab
// cannot be built, a daemon does not start) ends the run with the reason.
// The load average is printed with each line. Measures only; it never
// judges the figures.
//
// With -limit, instead: the largest network the daemon takes
// (kMaxNetworkPeers, 1,024 peers), which N real daemons cannot reach on
// one machine. Two daemons, A (measured) and B, in a lab whose network
// also lists idle devices (registered, no daemon behind them) up to the
// row's size; A is started anew for each row, with the row's descriptor
// limit:
//   - 1 peer (B alone), at the lab's own limit: the peer's figure;
//   - 1,024 peers at a limit of 1,024 that it cannot raise;
//   - 1,024 peers at a soft limit of 1,024 under a higher hard one (this
//     process's own), which A raises its own to at start;
//   - 1,024 peers that each name a relay of their own (one port each of a
//     relay in the hub), the relays holding A's connections, at a limit of
//     1,024, of 4,096 and at the raised one; then refusing them (their
//     ports closed), at 1,024 and at the raised limit;
//   - 2,048 peers (past the largest) at that raised limit.
// Per row: Connect and EnterNetwork (each timed; B then enters again, so
// that it lists A at once), until B is direct, then
// over 30 s A's CPU, resident memory, threads and descriptors (and their
// growth per peer over the 1-peer row), what A logged of its limits (the
// descriptor limit, the direct-path budget, the peers left on the relay
// past it, the peers dropped past the largest network, the peers left
// without a relay past the bound on relay clients), the peers it lists and
// how many are relayed, A's relay dials (connection attempts to the
// relays' ports, counted by the hub's firewall) per second over the 30 s
// and in all, and GetStatus and ListPeers (p50, p99) in turns with Ping.
// A row in which A ends says so, and the next row starts it anew.
//
//   holvane-mesh-scale-bench -holvaned path -bridge path [-sizes 2,5,10,20,40]
//   holvane-mesh-scale-bench -holvaned path -limit
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "base/flags.h"
#include "daemon_client.h"
#include "figures.h"
#include "holvaned/budget.h"
#include "testsupport/child_process.h"
#include "testsupport/derp_relay.h"
#include "testsupport/mesh_lab.h"
#include "testsupport/netns.h"
#include "testsupport/proc_figures.h"
#include "testsupport/programs.h"
#include "testsupport/test_ca.h"

using namespace holvane;
using namespace std::chrono_literals;
using bench::DaemonClient;
using bench::Spread;
using testsupport::MeshLab;
using testsupport::ProcFigures;
using testsupport::ReadProcFigures;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kInFlight = 64;
constexpr auto kSettleWait = 5s;
constexpr auto kCPUWindow = 30s;
constexpr auto kRelayTimeout = 60s;
// Pings to a peer that has not answered yet: often enough to time the
// answer within WireGuard's 5 s handshake retry, and no more often, since
// WireGuard holds the pings back until its handshake completes and then
// sends them all at once: a burst through the relay, whose queue per
// client (32, as a real relay's) it may overflow, dropping the handshakes
// of other pairs.
constexpr auto kRelayPingInterval = 500ms;
constexpr auto kDirectTimeout = 120s;
constexpr int kCalls = 1000;      // sequential GetStatus, ListPeers
constexpr int kSnapshots = 300;   // sequential daemon.snapshot lines
constexpr int kPipelined = 4000;  // ping lines with 64 in flight, and as many direct pings
constexpr int kPingRounds = 20;
// A command at the largest network may take long; the figure is its time.
constexpr auto kCommandTimeout = 300s;

double millisSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The release bridge as a child on the measured daemon: request lines with
// ids of their own, answers matched by id as they come.
class Bridge {
 public:
  Bridge(const std::string& path, const std::map<std::string, std::string>& env)
      : p_(path, {}, env, testsupport::Stdin::kPipe) {}

  // One line, waited for: its time in microseconds, or -1.
  double RoundTrip(const std::string& method) {
    auto start = Clock::now();
    std::string id = std::to_string(++lastID_);
    if (!p_.Write(line(id, method))) return -1;
    std::vector<std::string> ids;
    while (ids.empty()) {
      if (!p_.WaitForLines(answered_ + 1)) return -1;
      ids = answers();
    }
    return micros(Clock::now() - start);
  }

  // `total` lines of `method` with `inFlight` outstanding at any time: the
  // answers per second, and each line's time from its write to its answer
  // in microseconds (empty when the bridge stopped answering).
  std::pair<double, std::vector<double>> Pipelined(const std::string& method, int total, int inFlight) {
    std::map<std::string, Clock::time_point> sentAt;
    std::vector<double> us;
    int written = 0;
    auto write = [&](int n) {
      std::string text;
      auto now = Clock::now();
      for (int i = 0; i < n; i++) {
        std::string id = std::to_string(++lastID_);
        sentAt[id] = now;
        text += line(id, method);
      }
      written += n;
      return p_.Write(text);
    };
    auto start = Clock::now();
    if (!write(std::min(inFlight, total))) return {0, {}};
    while (static_cast<int>(us.size()) < total) {
      if (!p_.WaitForLines(answered_ + 1)) return {0, {}};
      auto now = Clock::now();
      for (const auto& id : answers()) {
        auto it = sentAt.find(id);
        if (it == sentAt.end()) continue;
        us.push_back(micros(now - it->second));
        sentAt.erase(it);
      }
      int want = std::min(total, static_cast<int>(us.size()) + inFlight);
      if (want > written && !write(want - written)) return {0, {}};
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {total / seconds, us};
  }

  void Close() {
    p_.CloseStdin();
    (void)p_.Wait();
  }

 private:
  static std::string line(const std::string& id, const std::string& method) {
    return R"({"id":")" + id + R"(","method":")" + method + "\"}\n";
  }
  // The ids of the lines answered since the last look.
  std::vector<std::string> answers() {
    std::string text = p_.StdoutFrom(readOffset_);
    std::vector<std::string> ids;
    size_t start = 0;
    for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
      answered_++;
      std::string_view l(text.data() + start, lf - start);
      auto at = l.find(R"("id":")");
      if (at == std::string_view::npos) continue;
      at += 6;
      ids.emplace_back(l.substr(at, l.find('"', at) - at));
    }
    readOffset_ += start;
    return ids;
  }

  testsupport::ChildProcess p_;
  size_t answered_ = 0;
  size_t readOffset_ = 0;
  uint64_t lastID_ = 0;
};

// 64 direct callers of Ping on one channel, `total` calls in all: calls per
// second and each call's time in microseconds.
std::pair<double, std::vector<double>> directInFlight(DaemonClient& client, int total) {
  std::vector<std::vector<double>> per(kInFlight);
  std::atomic<int> failures{0};
  auto start = Clock::now();
  {
    std::vector<std::thread> callers;
    for (int t = 0; t < kInFlight; t++) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < total / kInFlight; i++) {
          auto at = Clock::now();
          if (!client.Ping()) failures++;
          per[t].push_back(micros(Clock::now() - at));
        }
      });
    }
    for (auto& c : callers) c.join();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  if (failures > 0) return {0, {}};
  return {static_cast<double>(all.size()) / seconds, all};
}

// The daemon's figures after kCPUWindow, its CPU over that window (per
// cent of one core), and the window in seconds.
struct Settled {
  ProcFigures figures;
  double cpuPct = -1;
  double seconds = 0;
};
Settled settleOver(pid_t pid) {
  const ProcFigures before = ReadProcFigures(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(kCPUWindow);
  Settled s;
  s.figures = ReadProcFigures(pid);
  s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  s.cpuPct = (s.figures.cpuSeconds - before.cpuSeconds) / s.seconds * 100;
  return s;
}

struct StatusCalls {
  Spread getStatus, listPeers, ping;
};
// kCalls of GetStatus and ListPeers in turns with Ping, which takes no lock
// and reads no state: beside it, what the status calls cost on their own.
Result<StatusCalls> statusCalls(DaemonClient& client) {
  auto calls =
      bench::TimedInTurns(kCalls, {[&] { return client.GetStatus(); }, [&] { return client.ListPeers().has_value(); },
                                   [&] { return client.Ping(); }});
  if (calls.empty()) return Fail(Error("a status call failed"));
  return StatusCalls{bench::SpreadOf(calls[0]), bench::SpreadOf(calls[1]), bench::SpreadOf(calls[2])};
}

struct RelayPhase {
  double everyPairMs = -1;
  uint64_t forwarded = 0, dropped = 0;  // by the relay meanwhile
  uint64_t overflowed = 0;              // of those dropped: pushed out of a full queue
  size_t connections = 0;               // to the relay, reconnections included
};

struct Row {
  size_t n = 0;
  RelayPhase relay;
  double directMs = -1;
  size_t directPairs = 0, pairs = 0;
  ProcFigures settled;
  double cpuPct = -1;
  double controlPerSec = 0, signalPerSec = 0;
  Spread getStatus, listPeers, ping, snapshot;
  int pingSent = 0, pingAnswered = 0;
  Spread pingRtt;
  double bridgeRate = 0, directRate = 0;
  Spread bridgeInFlight, directInFlight;
  std::string load;
};

MeshLab::Options labOptions(const std::string& holvaned, size_t n, bool ice) {
  MeshLab::Options o;
  o.holvaned = holvaned;
  o.nats.assign(n, testsupport::Nat::kOpen);
  if (!ice) o.daemonArgs = {"-disable-ice"};
  o.tag = "ms";
  return o;
}

// The lab built, every daemon started, connected and in the network; the
// time the last EnterNetwork returned.
Result<std::pair<std::unique_ptr<MeshLab>, Clock::time_point>> meshUp(MeshLab::Options o) {
  auto lab = MeshLab::Build(std::move(o));
  if (!lab) return Fail("build the lab", lab.error());
  auto all = (*lab)->Sides();
  if (auto s = (*lab)->StartAll(all); !s) return Fail("start the daemons", s.error());
  if (auto c = (*lab)->ConnectAll(all); !c) return Fail("connect and enter", c.error());
  return std::pair{std::move(*lab), Clock::now()};
}

std::vector<std::string> tunnelIPs(MeshLab& lab) {
  std::vector<std::string> ips;
  for (auto side : lab.Sides()) ips.push_back(lab.TunnelIP4(side));
  return ips;
}

// Relay only: until every daemon has had an answer from every other.
Result<RelayPhase> relayPhase(const std::string& holvaned, size_t n) {
  auto up = meshUp(labOptions(holvaned, n, false));
  if (!up) return Fail(up.error());
  auto& lab = up->first;
  const Clock::time_point entered = up->second;
  auto ips = tunnelIPs(*lab);
  std::vector<double> lastAnswer(n, -1);
  std::vector<std::thread> pinging;
  for (auto side : lab->Sides()) {
    pinging.emplace_back([&, side] {
      std::vector<std::string> to;
      for (auto other : lab->Sides()) {
        if (other != side) to.push_back(ips[other]);
      }
      (void)testsupport::RunInNetns(lab->Ns(side), [&] {
        double began = millisSince(entered);
        auto first = testsupport::FirstReplies(to, kRelayPingInterval, kRelayTimeout);
        if (!first) return;
        double last = 0;
        for (const auto& f : *first) {
          if (!f) return;
          last = std::max(last, static_cast<double>(f->count()));
        }
        lastAnswer[side] = began + last;
      });
    });
  }
  for (auto& t : pinging) t.join();
  RelayPhase r;
  r.forwarded = lab->Relay().Forwarded();
  r.dropped = lab->Relay().Dropped();
  r.overflowed = lab->Relay().Overflowed();
  r.connections = lab->Relay().Server()->Requests().size();
  for (double ms : lastAnswer) {
    if (ms < 0) return Fail(Error(fmt::format("not every pair answered within {} s", kRelayTimeout.count())));
    r.everyPairMs = std::max(r.everyPairMs, ms);
  }
  return r;
}

// The ordered pairs (a lists b) whose path is "direct".
size_t directPairs(std::vector<DaemonClient>& clients) {
  size_t direct = 0;
  for (auto& c : clients) {
    auto peers = c.ListPeers();
    if (!peers) continue;
    for (const auto& p : peers->peers()) direct += p.path() == v1::PATH_DIRECT;
  }
  return direct;
}

// Every figure of one size; with `relayOnly` the relay phase alone.
Result<Row> measure(const std::string& holvaned, const std::string& bridgePath, size_t n, bool relayOnly) {
  Row row;
  row.n = n;
  auto relay = relayPhase(holvaned, n);
  if (!relay) return Fail("relay only", relay.error());
  row.relay = *relay;
  if (relayOnly) return row;

  auto up = meshUp(labOptions(holvaned, n, true));
  if (!up) return Fail("with ICE", up.error());
  auto& lab = up->first;
  const Clock::time_point entered = up->second;
  std::vector<DaemonClient> clients;
  for (auto side : lab->Sides()) {
    auto c = DaemonClient::Dial(*lab, side);
    if (!c) return Fail(MeshLab::Name(side), c.error());
    clients.push_back(std::move(*c));
  }
  row.pairs = n * (n - 1);
  for (auto end = entered + kDirectTimeout; Clock::now() < end; std::this_thread::sleep_for(250ms)) {
    row.directPairs = directPairs(clients);
    if (row.directPairs == row.pairs) {
      row.directMs = millisSince(entered);
      break;
    }
  }

  std::this_thread::sleep_for(kSettleWait);
  const MeshLab::Side m = n / 2;
  const pid_t pid = lab->Daemon(m)->Process().Pid();
  auto messages = [&] {
    size_t count = 0;
    for (const auto& e : lab->Control().SignalLog()) count += e.event == "message";
    return count;
  };
  const size_t requestsBefore = lab->Control().Server().Requests().size(), messagesBefore = messages();
  const Settled settled = settleOver(pid);
  row.settled = settled.figures;
  row.cpuPct = settled.cpuPct;
  row.controlPerSec = static_cast<double>(lab->Control().Server().Requests().size() - requestsBefore) / settled.seconds;
  row.signalPerSec = static_cast<double>(messages() - messagesBefore) / settled.seconds;
  row.load = bench::LoadAverage();

  DaemonClient& client = clients[m];
  auto calls = statusCalls(client);
  if (!calls) return Fail(calls.error());
  row.getStatus = calls->getStatus;
  row.listPeers = calls->listPeers;
  row.ping = calls->ping;

  Bridge bridge(bridgePath, lab->Daemon(m)->ClientEnv());
  for (int i = 0; i < 50; i++) {
    if (bridge.RoundTrip("diagnostics.ping") < 0) return Fail(Error("the bridge does not answer"));
  }
  std::vector<double> snapshots;
  for (int i = 0; i < kSnapshots; i++) snapshots.push_back(bridge.RoundTrip("daemon.snapshot"));
  row.snapshot = bench::SpreadOf(snapshots);
  auto [bridgeRate, bridgeUs] = bridge.Pipelined("diagnostics.ping", kPipelined, kInFlight);
  row.bridgeRate = bridgeRate;
  row.bridgeInFlight = bench::SpreadOf(bridgeUs);
  bridge.Close();
  auto [directRate, directUs] = directInFlight(client, kPipelined);
  row.directRate = directRate;
  row.directInFlight = bench::SpreadOf(directUs);

  std::vector<std::string> others;
  auto ips = tunnelIPs(*lab);
  for (auto side : lab->Sides()) {
    if (side != m) others.push_back(ips[side]);
  }
  auto tallies = lab->PingEach(m, others, kPingRounds, 100ms);
  if (tallies) {
    std::vector<double> rtts;
    for (const auto& t : *tallies) {
      row.pingSent += t.sent;
      row.pingAnswered += t.answered;
      rtts.insert(rtts.end(), t.rttMs.begin(), t.rttMs.end());
    }
    row.pingRtt = bench::SpreadOf(rtts);
  }
  return row;
}

std::string ms(double v) { return v < 0 ? "-" : fmt::format("{:.0f}", v); }

void printPaths(const Row& r) {
  std::printf(
      "N=%-3zu relay every pair %7s ms (%zu connections; %llu forwarded, %llu dropped, %llu of them from full queues) "
      "| "
      "direct every pair %7s ms (%zu of %zu pairs) | load %s\n",
      r.n, ms(r.relay.everyPairMs).c_str(), r.relay.connections, static_cast<unsigned long long>(r.relay.forwarded),
      static_cast<unsigned long long>(r.relay.dropped), static_cast<unsigned long long>(r.relay.overflowed),
      ms(r.directMs).c_str(), r.directPairs, r.pairs, r.load.c_str());
}

// Growth over the two-daemon line per peer added; the figure itself per
// peer on the two-daemon line.
double perPeer(double v, double atTwo, size_t n) { return n > 2 ? (v - atTwo) / static_cast<double>(n - 2) : v; }

void printSettled(const Row& r, const Row& two) {
  const double peers = static_cast<double>(r.n - 1);
  std::printf(
      "N=%-3zu cpu %6.2f %% (%.3f %%/peer) | rss %6.1f MiB (%+.2f MiB/peer) | threads %4d (%+.1f/peer) | fds %4d "
      "(%+.1f/peer) | control %.2f req/s, signal %.2f msg/s (lab, %.3f + %.3f per daemon) | load %s\n",
      r.n, r.cpuPct, r.cpuPct / peers, r.settled.rssMiB, perPeer(r.settled.rssMiB, two.settled.rssMiB, r.n),
      r.settled.threads, perPeer(r.settled.threads, two.settled.threads, r.n), r.settled.fds,
      perPeer(r.settled.fds, two.settled.fds, r.n), r.controlPerSec, r.signalPerSec,
      r.controlPerSec / static_cast<double>(r.n), r.signalPerSec / static_cast<double>(r.n), r.load.c_str());
}

void printCalls(const Row& r) {
  std::printf(
      "N=%-3zu GetStatus p50 %.0f / p99 %.0f us | ListPeers p50 %.0f / p99 %.0f us | Ping p50 %.0f / p99 %.0f us | "
      "bridge daemon.snapshot p50 %.0f / p99 %.0f us | ping %d of %d answered (%.1f %% lost), rtt p50 %.3f / p99 "
      "%.3f ms\n",
      r.n, r.getStatus.p50, r.getStatus.p99, r.listPeers.p50, r.listPeers.p99, r.ping.p50, r.ping.p99, r.snapshot.p50,
      r.snapshot.p99, r.pingAnswered, r.pingSent,
      r.pingSent > 0 ? 100.0 * (r.pingSent - r.pingAnswered) / r.pingSent : 0, r.pingRtt.p50, r.pingRtt.p99);
}

void printBridge(const Row& r) {
  std::printf(
      "N=%-3zu bridge %d in flight: %.0f req/s, p99 %.0f us | %d direct callers: %.0f req/s, p99 %.0f us "
      "(throughput %.2fx, p99 %.2fx)\n",
      r.n, kInFlight, r.bridgeRate, r.bridgeInFlight.p99, kInFlight, r.directRate, r.directInFlight.p99,
      r.directRate > 0 ? r.bridgeRate / r.directRate : 0,
      r.directInFlight.p99 > 0 ? r.bridgeInFlight.p99 / r.directInFlight.p99 : 0);
}

// ---- The limit phase (-limit). ----

// Which relay the idle devices name: the lab's one relay, or each a relay
// of its own (one port each of a relay in the hub), which holds A's
// connections or refuses them (its ports closed).
enum class Relays { kOne, kOwnHolding, kOwnRefusing };

struct LimitCase {
  const char* what;
  size_t peers;
  std::optional<uint64_t> soft, hard;  // A's descriptor limits; none: the lab's own
  Relays relays = Relays::kOne;
};

struct LimitRow {
  LimitCase c;
  double connectMs = -1, enterMs = -1, directMs = -1;
  ProcFigures settled;
  double cpuPct = -1;
  // What A logged: its descriptor limit, the direct-path budget, the peers
  // left on the relay past it, the peers dropped past the largest network.
  std::optional<uint64_t> descriptors, budget, pastBudget, dropped;
  // And the peers it left without a relay past the bound on relay clients.
  std::optional<uint64_t> withoutRelay;
  size_t listed = 0, relayed = 0;
  // A's relay dials (TCP connection attempts to the relays' ports) per
  // second over the settled window, and in all since its Connect.
  double dialsPerSec = 0;
  uint64_t dials = 0;
  bool alive = true;  // A still ran at the end of the row
  StatusCalls calls;
  std::string load;
};

// The relays of the rows whose peers each name their own, on ports
// kOwnRelayPort and on in the hub (a namespace of the lab's, so no other
// program holds them); and the lab relay's port: A's dials to any of them
// are counted.
constexpr uint16_t kOwnRelayPort = 20000;
constexpr const char* kDialTable = "inet hvdials";

// Counts A's connection attempts (TCP SYN) that reach the hub at the
// relays' ports, in a table of its own in the hub's firewall.
Result<void> countDials(MeshLab& lab, size_t ownRelays) {
  const std::string rules = fmt::format(
      "table {0} {{}}\ndelete table {0}\ntable {0} {{\n  chain in {{\n    type filter hook input priority -5; "
      "policy accept;\n    ip saddr {1} tcp dport {{ {2}, {3}-{4} }} tcp flags & (syn | ack) == syn counter\n"
      "  }}\n}}\n",
      kDialTable, lab.Nat().peer(MeshLab::kA).publicAddress, lab.Relay().Port(), kOwnRelayPort,
      kOwnRelayPort + ownRelays - 1);
  if (auto r = lab.Nat().Netns().Exec(lab.Nat().PublicNs(), testsupport::kNftProgram, {"-f", "-"}, rules); !r) {
    return Fail("count dials", r.error());
  }
  return Ok();
}

// The attempts counted so far.
uint64_t dialsSoFar(MeshLab& lab) {
  auto r = lab.Nat().Netns().Exec(lab.Nat().PublicNs(), testsupport::kNftProgram,
                                  {"list", "chain", "inet", "hvdials", "in"});
  if (!r) return 0;
  const size_t at = r->out.find("counter packets ");
  return at == std::string::npos ? 0 : std::strtoull(r->out.c_str() + at + 16, nullptr, 10);
}

// The number right after the last `marker` in `text`.
std::optional<uint64_t> numberAfter(const std::string& text, const std::string& marker) {
  const size_t at = text.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const char* p = text.c_str() + at + marker.size();
  if (*p < '0' || *p > '9') return std::nullopt;
  return std::strtoull(p, nullptr, 10);
}

// A started anew at the row's limits, connected and in the network (its
// peers: B and the idle devices the lab has so far).
Result<LimitRow> limitRow(MeshLab& lab, const LimitCase& c, const std::string& keyB) {
  constexpr MeshLab::Side kA = MeshLab::kA;
  LimitRow row;
  row.c = c;
  lab.SetDescriptorLimit(kA, c.soft, c.hard);
  if (auto s = lab.StartDaemon(kA); !s) return Fail("start A", s.error());
  const uint64_t dialsAtStart = dialsSoFar(lab);
  auto client = DaemonClient::Dial(lab, kA);
  if (!client) return Fail("dial A", client.error());
  auto connected = client->Command(&v1::DaemonService::Stub::Connect, v1::ConnectRequest(), kCommandTimeout);
  if (!connected) return Fail("Connect", connected.error());
  row.connectMs = *connected;
  v1::EnterNetworkRequest enter;
  enter.set_network_id(MeshLab::kNetwork);
  const auto entering = Clock::now();
  auto entered = client->Command(&v1::DaemonService::Stub::EnterNetwork, enter, kCommandTimeout);
  if (!entered) return Fail("EnterNetwork", entered.error());
  row.enterMs = *entered;
  // B lists A at once rather than at its next mesh poll (30 s).
  if (auto again = lab.Command(MeshLab::kB, "EnterNetwork", {std::string("network_id=") + MeshLab::kNetwork}); !again) {
    return Fail("B enters again", again.error());
  }

  auto pathOfB = [&] {
    auto peers = client->ListPeers();
    if (!peers) return v1::PATH_UNSPECIFIED;
    for (const auto& p : peers->peers()) {
      if (p.public_key() == keyB) return p.path();
    }
    return v1::PATH_UNSPECIFIED;
  };
  for (auto end = entering + kDirectTimeout; Clock::now() < end; std::this_thread::sleep_for(250ms)) {
    if (pathOfB() == v1::PATH_DIRECT) {
      row.directMs = millisSince(entering);
      break;
    }
  }
  std::this_thread::sleep_for(kSettleWait);
  const uint64_t dialsBefore = dialsSoFar(lab);
  const Settled settled = settleOver(lab.Daemon(kA)->Process().Pid());
  const uint64_t dialsAfter = dialsSoFar(lab);
  row.settled = settled.figures;
  row.cpuPct = settled.cpuPct;
  row.load = bench::LoadAverage();
  row.dialsPerSec = static_cast<double>(dialsAfter - dialsBefore) / settled.seconds;
  row.dials = dialsAfter - dialsAtStart;
  row.alive = !lab.Daemon(kA)->Process().Wait(std::chrono::milliseconds(0));
  if (!row.alive) return row;

  const std::string out = lab.Output(kA);
  row.descriptors = numberAfter(out, "descriptor limit: ");
  row.budget = numberAfter(out, "direct paths: at most ");
  row.pastBudget = numberAfter(out, "direct paths: the budget is in use; ");
  row.dropped = numberAfter(out, " taken; the last ");
  row.withoutRelay = numberAfter(out, " relays, more than the 16 taken; ");
  if (auto peers = client->ListPeers()) {
    row.listed = static_cast<size_t>(peers->peers_size());
    for (const auto& p : peers->peers()) row.relayed += p.path() == v1::PATH_DERP;
  }
  auto calls = statusCalls(*client);
  if (!calls) return Fail(calls.error());
  row.calls = *calls;
  return row;
}

std::string limitText(const std::optional<uint64_t>& soft, const std::optional<uint64_t>& hard) {
  if (!soft) return "the lab's";
  return fmt::format("{}:{}", *soft, hard.value_or(*soft));
}
std::string count(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "-"; }

void printLimit(const LimitRow& r, const LimitRow& one) {
  const double added = static_cast<double>(r.c.peers > 1 ? r.c.peers - 1 : 1);
  if (!r.alive) {
    std::printf("%-38s | nofile %s | A ENDED during the row | relay dials %.1f/s, %llu in all\n", r.c.what,
                limitText(r.c.soft, r.c.hard).c_str(), r.dialsPerSec, static_cast<unsigned long long>(r.dials));
    return;
  }
  std::printf(
      "%-38s | nofile %s -> %s | Connect %s ms, EnterNetwork %s ms, B direct after %s ms | lists %zu peers, %zu "
      "relayed | direct paths at most %s, %s more relayed, %s dropped, %s without a relay\n",
      r.c.what, limitText(r.c.soft, r.c.hard).c_str(), count(r.descriptors).c_str(), ms(r.connectMs).c_str(),
      ms(r.enterMs).c_str(), ms(r.directMs).c_str(), r.listed, r.relayed, count(r.budget).c_str(),
      count(r.pastBudget).c_str(), count(r.dropped).c_str(), count(r.withoutRelay).c_str());
  std::printf(
      "%-38s | cpu %.2f %% | rss %.1f MiB (%+.3f/peer) | threads %d (%+.2f/peer) | fds %d (%+.2f/peer) | relay dials "
      "%.1f/s, %llu in all | GetStatus p50 %.0f / p99 %.0f us | ListPeers p50 %.0f / p99 %.0f us | Ping p50 %.0f / "
      "p99 %.0f us | load %s\n",
      "", r.cpuPct, r.settled.rssMiB, (r.settled.rssMiB - one.settled.rssMiB) / added, r.settled.threads,
      (r.settled.threads - one.settled.threads) / added, r.settled.fds, (r.settled.fds - one.settled.fds) / added,
      r.dialsPerSec, static_cast<unsigned long long>(r.dials), r.calls.getStatus.p50, r.calls.getStatus.p99,
      r.calls.listPeers.p50, r.calls.listPeers.p99, r.calls.ping.p50, r.calls.ping.p99, r.load.c_str());
}

// The rows in order of their sizes, idle devices added to the lab as each
// needs them.
int runLimit(const std::string& holvaned) {
  // The common soft limit, under this process's own hard limit (where that
  // is higher), which a daemon may raise its soft limit to.
  constexpr uint64_t kSoft = 1024;
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  const uint64_t hard = std::max<uint64_t>(kSoft, own.rlim_max == RLIM_INFINITY ? kSoft : own.rlim_max);
  const size_t largest = daemon::kMaxNetworkPeers;
  const LimitCase cases[] = {
      {"1 peer", 1, std::nullopt, std::nullopt},
      {"largest network, limit not raisable", largest, kSoft, kSoft},
      {"largest network, soft limit raised", largest, kSoft, hard},
      // The largest network again, each peer naming a relay of its own.
      {"a relay each, holding, limit 1,024", largest, kSoft, kSoft, Relays::kOwnHolding},
      {"a relay each, holding, limit 4,096", largest, 4096, 4096, Relays::kOwnHolding},
      {"a relay each, holding, limit raised", largest, kSoft, hard, Relays::kOwnHolding},
      {"a relay each, refusing, limit 1,024", largest, kSoft, kSoft, Relays::kOwnRefusing},
      {"a relay each, refusing, limit raised", largest, kSoft, hard, Relays::kOwnRefusing},
      {"twice the largest, soft limit raised", 2 * largest, kSoft, hard},
  };
  std::printf("mesh scale bench, limit: daemon A with B and idle devices as peers, load %s at the start\n",
              bench::LoadAverage().c_str());
  auto lab = MeshLab::Build(labOptions(holvaned, 2, true));
  if (!lab) {
    std::printf("mesh scale bench: build the lab: %s\n", lab.error().Text().c_str());
    return 1;
  }
  if (auto s = (*lab)->StartDaemon(MeshLab::kB); !s) {
    std::printf("mesh scale bench: start B: %s\n", s.error().Text().c_str());
    return 1;
  }
  if (auto c = (*lab)->ConnectAndEnter(MeshLab::kB); !c) {
    std::printf("mesh scale bench: B: %s\n", c.error().Text().c_str());
    return 1;
  }
  auto profile = (*lab)->RPC(MeshLab::kB, "GetLocalProfile");
  const std::string keyB = profile ? (*profile)["profile"].value("public_key", "") : "";
  if (auto counted = countDials(**lab, largest); !counted) {
    std::printf("mesh scale bench: %s\n", counted.error().Text().c_str());
    return 1;
  }
  std::vector<LimitRow> rows;
  std::vector<std::string> idle;
  std::unique_ptr<testsupport::DerpRelay> ownRelays;  // the relays of their own
  Relays named = Relays::kOne;
  for (const LimitCase& c : cases) {
    // A network of c.peers: B and the first idle devices (those past it
    // are dropped).
    if (c.peers > idle.size() + 1) {
      auto more = (*lab)->AddIdleDevices(MeshLab::kB, c.peers - idle.size() - 1);
      idle.insert(idle.end(), more.begin(), more.end());
    }
    if (c.relays != Relays::kOne && !ownRelays) {
      (void)testsupport::RunInNetns((*lab)->Nat().PublicNs(), [&] {
        testsupport::DerpRelay::Options o;
        o.server.tls = false;
        o.server.address = MeshLab::kHubAddress;
        o.server.port = kOwnRelayPort;
        for (size_t i = 1; i < largest; i++) o.server.extraPorts.push_back(static_cast<uint16_t>(kOwnRelayPort + i));
        try {
          ownRelays = std::make_unique<testsupport::DerpRelay>(o);
        } catch (const std::exception& e) {
          std::printf("mesh scale bench: the relays of their own: %s\n", e.what());
        }
      });
      if (!ownRelays) break;
    }
    if ((c.relays == Relays::kOne) != (named == Relays::kOne)) {
      const std::vector<std::string> urls = ownRelays->URLs();
      for (size_t i = 0; i < idle.size(); i++) {
        testsupport::ControlPlane::PeerRoute route;
        if (c.relays != Relays::kOne) route.derpURL = urls[i % urls.size()];
        (*lab)->Control().SetPeerRoute(idle[i], route);
      }
    }
    if (c.relays == Relays::kOwnRefusing && named != Relays::kOwnRefusing) {
      (void)testsupport::RunInNetns((*lab)->Nat().PublicNs(), [&] { ownRelays->Stop(); });
    }
    named = c.relays;
    std::fflush(stdout);
    auto r = limitRow(**lab, c, keyB);
    if (!r) {
      // The next row starts A anew.
      auto* a = (*lab)->Daemon(MeshLab::kA);
      auto ended = a != nullptr ? a->Process().Wait(std::chrono::milliseconds(0)) : std::nullopt;
      std::printf("mesh scale bench: \"%s\" failed: %s%s\n", c.what, r.error().Text().c_str(),
                  ended ? fmt::format(" (A ended, status {})", *ended).c_str() : "");
      continue;
    }
    rows.push_back(*r);
    printLimit(rows.back(), rows.front());
  }
  if (rows.empty()) return 1;
  std::puts("\n== limit: daemon A at each size (per peer: growth over the 1-peer row per peer added)");
  for (const auto& r : rows) printLimit(r, rows.front());
  return 0;
}

std::vector<size_t> sizesOf(const std::string& list) {
  std::vector<size_t> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(std::stoul(item));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("holvane-mesh-scale-bench");
  std::string holvaned, bridgePath, sizes;
  bool relayOnly = false, limit = false;
  flags.String("holvaned", &holvaned, "", "the daemon program (required)");
  flags.String("bridge", &bridgePath, "", "the desktop bridge program (required)");
  flags.String("sizes", &sizes, "2,5,10,20,40", "the mesh sizes, with commas; 2 first (the per-peer figures' base)");
  flags.Bool("relay-only", &relayOnly, false, "only the time to every pair over the relay");
  flags.Bool("limit", &limit, false, "instead: one daemon at the largest network it takes, and past it");
  flags.ParseOrExit(argc, argv);
  if (holvaned.empty() || (bridgePath.empty() && !limit)) {
    std::puts("mesh scale bench: -holvaned and -bridge are required");
    return 2;
  }
  if (!testsupport::HaveRoot()) {
    std::puts("mesh scale bench: needs root");
    return 1;
  }
  testsupport::TestCA::Shared().TrustForProcess();
  if (limit) return runLimit(holvaned);
  std::printf("mesh scale bench: the daemon in the middle of N open daemons, load %s at the start\n",
              bench::LoadAverage().c_str());
  std::fflush(stdout);

  std::vector<Row> rows;
  std::string stopped;
  for (size_t n : sizesOf(sizes)) {
    if (n < 2) continue;
    auto r = measure(holvaned, bridgePath, n, relayOnly);
    if (!r) {
      stopped = fmt::format("stopped at N={}: {}", n, r.error().Text());
      break;
    }
    rows.push_back(*r);
    const Row& two = rows.front();
    printPaths(*r);
    if (relayOnly) continue;
    printSettled(*r, two);
    printCalls(*r);
    printBridge(*r);
    std::fflush(stdout);
  }
  if (rows.empty()) {
    std::printf("mesh scale bench: %s\n", stopped.c_str());
    return 1;
  }
  std::puts("\n== paths: from the last EnterNetwork (relay only; then with ICE)");
  for (const auto& r : rows) printPaths(r);
  if (relayOnly) return 0;
  std::puts("== the settled daemon over 30 s (per peer: cpu / peers; the rest as growth over N=2 per peer added)");
  for (const auto& r : rows) printSettled(r, rows.front());
  std::puts("== its IPC calls, the bridge's snapshot, and a ping to every peer at once");
  for (const auto& r : rows) printCalls(r);
  std::puts("== the bridge beside direct gRPC on the same daemon");
  for (const auto& r : rows) printBridge(r);
  if (!stopped.empty()) std::printf("mesh scale bench: %s\n", stopped.c_str());
  return 0;
}
