// Our device (holvane-wg) as an attacker and a roaming user would try it,
// beside Debian's wireguard-go, in network namespaces: a side that moves
// to another port or address in the middle of a transfer, and floods of
// hostile datagrams (holvane-wg-flood, from a third namespace) during one.
//
// HOLVANE_HOSTILE_REPEAT=N repeats every roaming row N times (default 1).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <thread>

#include "base/command.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "testsupport/programs.h"
#include "testsupport/wg_lab.h"
#include "tun/constants.h"
#include "wireguard/constants.h"
#include "wireguard/device.h"

namespace holvane::wireguard {
namespace {

using namespace std::chrono_literals;
using testsupport::TunnelStream;
using testsupport::WgImpl;
using testsupport::WgLab;

constexpr WgImpl kOurs = WgImpl::kOurs;
constexpr WgImpl kGo = WgImpl::kWireguardGo;

int repeats() {
  const char* env = std::getenv("HOLVANE_HOSTILE_REPEAT");
  return env != nullptr ? std::max(1, std::atoi(env)) : 1;
}

// Bytes of the stream in buckets [from, to).
uint64_t bytesIn(const std::vector<uint64_t>& b, size_t from, size_t to) {
  to = std::min(to, b.size());
  return from < to ? std::accumulate(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to), 0ull) : 0;
}

std::string perSecond(const std::vector<uint64_t>& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); i += 10) out += std::to_string(bytesIn(b, i, i + 10) * 8 / 1'000'000) + " ";
  return out + "Mbit/s";
}

// ---------------------------------------------------------------- roaming

struct Roam {
  const char* name;
  WgImpl sender, receiver;
  bool receiverMoves;  // else the sender moves
  bool address;        // else the port
};

class Roaming : public ::testing::TestWithParam<Roam> {};

// A transfer from A to B; 1.5 s in, one side moves. The other side must
// follow within a second (it roams to the source of what authenticates),
// and the transfer go on. A side that only receives has nothing to send
// from its new place: ours announces it (a keepalive) as it moves.
TEST_P(Roaming, TransferFlowsAgainWithinASecond) {
  const Roam& row = GetParam();
  if (auto why = WgLab::Unavailable(HOLVANE_WG_TOOL); !why.empty()) GTEST_SKIP() << why;
  for (int round = 0; round < repeats(); round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    WgLab lab("hr", HOLVANE_WG_TOOL);
    ASSERT_TRUE(lab.Build());
    ASSERT_TRUE(lab.Up(row.sender, row.receiver));
    auto stream = TunnelStream::Start(lab.Side(WgLab::kA).ns, lab.Side(WgLab::kB).ns, lab.Side(WgLab::kB).tunnel);
    ASSERT_TRUE(stream) << stream.error().Text();
    std::this_thread::sleep_for(1500ms);
    const int mover = row.receiverMoves ? WgLab::kB : WgLab::kA;
    const size_t moved = static_cast<size_t>((*stream)->Elapsed() / TunnelStream::kBucket);
    auto r = row.address ? lab.ChangeAddress(mover, mover == WgLab::kA ? "172.30.0.11" : "172.30.0.12")
                         : lab.ChangePort(mover, 52000);
    ASSERT_TRUE(r) << r.error().Text();
    std::this_thread::sleep_for(2500ms);
    (*stream)->Stop();
    auto b = (*stream)->Buckets();
    SCOPED_TRACE(perSecond(b));
    ASSERT_GT(bytesIn(b, 0, moved), 0u) << "no transfer before the move";
    // Something arrives within a second of the move, and it keeps coming.
    EXPECT_GT(bytesIn(b, moved + 1, moved + 11), 0u) << "stalled after the move";
    EXPECT_GT(bytesIn(b, b.size() - 5, b.size()), 0u) << "stalled at the end";
    const int other = lab.Other(mover);
    EXPECT_EQ(lab.PeerEndpoint(other), lab.Side(mover).underlay + ":" + std::to_string(lab.Side(mover).port));
  }
}

// The rows where our device moves, beside either implementation, and the
// one where wireguard-go moves while it sends (it does not announce a move
// while only receiving, so neither would another wireguard-go).
INSTANTIATE_TEST_SUITE_P(Table, Roaming,
                         ::testing::Values(Roam{"OursToOursReceiverPort", kOurs, kOurs, true, false},
                                           Roam{"OursToOursReceiverAddress", kOurs, kOurs, true, true},
                                           Roam{"OursToOursSenderPort", kOurs, kOurs, false, false},
                                           Roam{"OursToOursSenderAddress", kOurs, kOurs, false, true},
                                           Roam{"GoToOursReceiverPort", kGo, kOurs, true, false},
                                           Roam{"GoToOursReceiverAddress", kGo, kOurs, true, true},
                                           Roam{"GoToOursSenderPort", kGo, kOurs, false, false},
                                           Roam{"OursToGoSenderPort", kOurs, kGo, false, false},
                                           Roam{"OursToGoSenderAddress", kOurs, kGo, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- floods

class Flood : public ::testing::TestWithParam<const char*> {};

// The fewest datagrams a flood sends: it lasts two seconds, and longer
// where the machine gave it too little time for these (-at-least). The
// expensive kinds (a forgery with a real index costs the device a
// decryption each) sent about 9,000 in two seconds on two cores beside the
// device and the transfer, the cheap ones hundreds of thousands; on a
// machine whose cores other work kept busy, an idle-class flood sent 576.
constexpr unsigned long long kMinFloodDatagrams = 1000;
// The most a flood sends a second. Unpaced, a replay (a copy per datagram,
// the cheapest to make) went as fast as the machine's spare cores allowed:
// 370,000-550,000 a second on six, where the sanitizer build's receive
// thread, unoptimised, falls so far behind that the kernel drops most of
// the transfer with the flood, and the transfer stalls (the release build
// kept 60-70 % of its throughput at that rate). Paced, every machine sees
// the same flood: 25,000 datagrams a second, about half the transfer's own
// packets and 280 Mbit/s of full-size replays. At 100,000 a second the
// sanitizer build on two cores, which it shares with the flood,
// wireguard-go and the transfer, fell behind on initiations with a valid
// mac1 (a cookie reply each, under load) until the kernel dropped the
// transfer with them, and the transfer stood still for a second in one
// run of three. The kinds that fill every datagram with random bytes send
// fewer than this anyway.
constexpr const char* kFloodRate = "25000";

// What the attacked device may hold at most (constants.h): its two receive
// threads and full receive-queue batches inbound, the TUN reader and one
// peer's staged packets and send queue outbound, each buffer resident one
// page (every datagram here fits in one), and the handshake queue; the
// segmentation offload's buffers of their own, of up to 64 KiB each (the
// TUN reader's, the one for a super-packet cut again, one per joined flow,
// and each receive thread's for datagrams the kernel joined); with the
// sanitizers' shadow (an eighth) on top.
double boundMiB() {
  const double elements = static_cast<double>(kMaxInboundElements(2) + kMaxOutboundElements(1));
  const double handshakes = kHandshakeQueueSize * 256.0;
  const double offload = static_cast<double>((2 + tun::kMaxCoalescedFlows) * tun::kMaxSuperPacketSize +
                                             2 * kGroMessages * kMaxMessageSize);
  return (elements * 4096 + handshakes + offload) * 9 / 8 / (1 << 20);
}

// A flood of one kind against our device B during a transfer from
// wireguard-go at A: the tunnel carries the transfer throughout, B keeps
// A's endpoint, and B's resident memory stays under the bound and falls
// back near where it was within a few seconds.
TEST_P(Flood, TunnelCarriesOnAndMemoryComesBack) {
  const std::string kind = GetParam();
  if (auto why = WgLab::Unavailable(HOLVANE_WG_TOOL); !why.empty()) GTEST_SKIP() << why;
  WgLab lab("hf", HOLVANE_WG_TOOL);
  ASSERT_TRUE(lab.Build());
  ASSERT_TRUE(lab.StartDevice(WgLab::kA, kGo));
  // Without the sanitizers' quarantine of freed memory, and with what they
  // free given back, so that the device's own memory shows.
  ASSERT_TRUE(lab.StartDevice(WgLab::kB, kOurs,
                              {"ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                               "allocator_release_to_os_interval_ms=200"}));
  for (int s : {WgLab::kA, WgLab::kB}) ASSERT_TRUE(lab.Configure(s));
  ASSERT_TRUE(lab.Ping(WgLab::kA));
  auto neighbour = lab.AddNeighbour(WgLab::kB);
  ASSERT_TRUE(neighbour) << neighbour.error().Text();
  const pid_t device = lab.Side(WgLab::kB).process->Pid();

  auto stream = TunnelStream::Start(lab.Side(WgLab::kA).ns, lab.Side(WgLab::kB).ns, lab.Side(WgLab::kB).tunnel);
  ASSERT_TRUE(stream) << stream.error().Text();
  // A transport message of the transfer, for the forgeries and replays.
  auto captured =
      lab.Netns().Exec(lab.Side(WgLab::kB).ns, HOLVANE_WG_FLOOD,
                       {"-capture", lab.Side(WgLab::kB).veth, "-port", std::to_string(lab.Side(WgLab::kB).port)});
  ASSERT_TRUE(captured) << captured.error().Text();
  const std::string packet(TrimSpace(captured->out));
  std::this_thread::sleep_for(1s);
  const double before = testsupport::ResidentMiB(device);

  const size_t started = static_cast<size_t>((*stream)->Elapsed() / TunnelStream::kBucket);
  // The flood runs at the lowest priority: an attacker elsewhere takes
  // none of the device's CPU, and here it shares the machine with it. Not
  // idle-class: beside other work on every core that got next to no time
  // (512 datagrams in 100 s), the lowest priority gets a small share.
  std::vector<std::string> args = {"-n", "19", testsupport::kIpProgram, "netns", "exec", *neighbour};
  args.push_back(HOLVANE_WG_FLOOD);
  args.insert(args.end(),
              {"-target", "172.31.0.2:" + std::to_string(lab.Side(WgLab::kB).port), "-kind", kind, "-seconds", "2",
               "-at-least", std::to_string(kMinFloodDatagrams), "-count", "2000000", "-rate", kFloodRate});
  args.insert(args.end(), {"-peer-key", HexEncode(lab.Side(WgLab::kB).keys.Public), "-packet", packet});
  testsupport::ChildProcess flood(testsupport::kNiceProgram, args);
  double peak = before;
  while (!flood.Wait(100ms)) peak = std::max(peak, testsupport::ResidentMiB(device));
  const size_t ended = static_cast<size_t>((*stream)->Elapsed() / TunnelStream::kBucket);
  double after = testsupport::ResidentMiB(device);
  for (int i = 0; i < 50 && after > before + 4; i++) {
    std::this_thread::sleep_for(100ms);
    after = testsupport::ResidentMiB(device);
  }
  (*stream)->Stop();
  auto b = (*stream)->Buckets();
  SCOPED_TRACE(flood.Output() + "transfer " + perSecond(b));
  SCOPED_TRACE("resident MiB: before " + std::to_string(before) + ", peak " + std::to_string(peak) + ", after " +
               std::to_string(after) + ", bound " + std::to_string(before + boundMiB()));

  // At the lowest priority, the flood still has to have been one on a busy machine.
  unsigned long long sent = 0;
  EXPECT_EQ(std::sscanf(flood.Output().c_str(), "sent %llu", &sent), 1);
  EXPECT_GE(sent, kMinFloodDatagrams);
  for (size_t w = started; w + 10 <= ended; w += 10) EXPECT_GT(bytesIn(b, w, w + 10), 0u) << "no transfer at " << w;
  EXPECT_EQ(lab.PeerEndpoint(WgLab::kB), lab.Side(WgLab::kA).underlay + ":" + std::to_string(lab.Side(WgLab::kA).port))
      << "the flood took the endpoint over";
  EXPECT_LE(peak, before + boundMiB());
  EXPECT_LE(after, before + 4) << "memory did not come back";
}

INSTANTIATE_TEST_SUITE_P(Kinds, Flood,
                         ::testing::Values("junk", "init-bad-mac1", "init-good-mac1", "data-random", "data-real-index",
                                           "replay"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::erase(n, '-');
                           return n;
                         });

}  // namespace
}  // namespace holvane::wireguard
