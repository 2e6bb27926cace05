// Records to protocol messages and back.
#include "ipc/convert.h"

#include <gtest/gtest.h>

#include <limits>

#include "ipc/testing_records.h"

namespace holvane::ipc {
namespace {

using namespace testing;

// Gives the network and the room different texts, so that the loss of the room shows, then checks
// the message itself before converting it back. A round trip alone would miss a counter written to
// and read from the same wrong field.
TEST(Convert, StatusTravelsWithItsSpecialCases) {
  DaemonStatus s = FullStatus();
  s.NetworkID = "abc";
  s.RoomID = "xyz";
  v1::DaemonStatus m = StatusToProto(s);
  EXPECT_EQ(m.ipv4(), "100.64.0.2");
  EXPECT_EQ(m.ipv6(), "fd7a::2");
  EXPECT_EQ(m.network_id(), "abc");
  EXPECT_EQ(m.path_summary(), v1::PATH_DERP);
  EXPECT_EQ(m.transport().mtu(), 1280u);
  // The counters are numbered 1 to 18 in member order, and their fields
  // are numbers 2 to 19 in the same order.
  const auto* desc = v1::TransportStats::descriptor();
  const auto* refl = v1::TransportStats::GetReflection();
  // Starts at 1 because the first field is the MTU, which is not a 64-bit counter and which
  // GetUInt64 cannot read. The field numbered 2 must hold 1, and the one numbered 19 must hold 18.
  for (int i = 1; i < desc->field_count(); i++) {
    const auto* f = desc->field(i);
    EXPECT_EQ(refl->GetUInt64(m.transport(), f), static_cast<uint64_t>(f->number() - 1)) << f->name();
  }

  DaemonStatus back = StatusFromProto(&m);
  DaemonStatus want = s;
  want.RoomID = "abc";  // the protocol has no room: it comes back as the network
  EXPECT_EQ(back, want);
}

// Puts each input into both clamped members, PeerCount and MTU. The last row, 2^40, has its low 32
// bits all zero, so a plain cast would send 0 instead of the largest value.
TEST(Convert, CountsOutsideTheProtocolsRangeAreClamped) {
  struct Case {
    int64_t in;
    uint32_t sent;
  };
  const Case cases[] = {
      {-3, 0},
      {0, 0},
      {1280, 1280},
      {int64_t{1} << 40, std::numeric_limits<uint32_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    DaemonStatus s;
    s.PeerCount = c.in;
    s.Transport.MTU = c.in;
    v1::DaemonStatus m = StatusToProto(s);
    EXPECT_EQ(m.peer_count(), c.sent);
    EXPECT_EQ(m.transport().mtu(), c.sent);
    // The way back cannot restore the input: -3 returns as 0, and 2^40 as 4294967295.
    DaemonStatus back = StatusFromProto(&m);
    EXPECT_EQ(back.PeerCount, static_cast<int64_t>(c.sent));
    EXPECT_EQ(back.Transport.MTU, static_cast<int64_t>(c.sent));
  }
}

// The rows numbered 0 are near misses: wrong case, a leading space, a word outside the table, and
// the empty text.
TEST(Convert, PathWordsAreMatchedExactly) {
  const std::pair<const char*, int> words[] = {
      {"inactive", 1}, {"no-peers", 2},   {"waiting", 3}, {"direct", 4}, {"derp", 5},    {"next-hop", 6},
      {"degraded", 7}, {"unresolved", 8}, {"", 0},        {"Direct", 0}, {" direct", 0}, {"relay", 0},
  };
  for (const auto& [word, number] : words) {
    SCOPED_TRACE(word);
    ConnectedPeer p;
    p.Path = word;
    v1::ConnectedPeer m = PeerToProto(p);
    EXPECT_EQ(m.path(), number);
    // A word without a number comes back empty, not as it was sent.
    EXPECT_EQ(PeerFromProto(&m).Path, number == 0 ? "" : word);
    // The status has its own path member, so the same word is also sent through that converter.
    DaemonStatus s;
    s.PathSummary = word;
    EXPECT_EQ(StatusToProto(s).path_summary(), number);
  }
  EXPECT_EQ(PathFromProto(99), "");
}

TEST(Convert, InputModeWordsAreMatchedExactly) {
  const std::pair<const char*, int> words[] = {
      {"voice_activity", 1}, {"push_to_talk", 2}, {"open_mic", 3}, {"", 0}, {"Open_Mic", 0}, {"ptt", 0},
  };
  for (const auto& [word, number] : words) {
    SCOPED_TRACE(word);
    // The record is otherwise empty, so only the mode can differ between rows.
    VoiceStatus v;
    v.InputMode = word;
    v1::VoiceStatus m = VoiceStatusToProto(v);
    EXPECT_EQ(m.input_mode(), number);
    EXPECT_EQ(VoiceStatusFromProto(&m).InputMode, number == 0 ? "" : word);
  }
  // A number from a newer daemon gives no word, and no member in the JSON.
  v1::VoiceStatus m;
  // The cast builds a number that has no row in the word table; the setter stores it unchanged.
  m.set_input_mode(static_cast<v1::VoiceInputMode>(7));
  VoiceStatus v = VoiceStatusFromProto(&m);
  EXPECT_EQ(v.InputMode, "");
  EXPECT_EQ(ToJson(v).count("input_mode"), 0u);
  EXPECT_EQ(VoiceInputModeFromProto(7), "");
  EXPECT_EQ(VoiceInputModeFromProto(2), "push_to_talk");
}

TEST(Convert, PeersVoiceProfileAndDevicesComeBackWhole) {
  // The empty peer in the middle shows that a record of defaults keeps its place between two full
  // ones.
  std::vector<ConnectedPeer> peers = {FullPeer(), ConnectedPeer{}, FullPeer()};
  auto pm = PeersToProto(peers);
  ASSERT_EQ(pm.size(), 3);
  EXPECT_EQ(pm[0].next_hop_public_key(), "hop-key");
  // A negative number is expected here: this field is not clamped as the peer count is.
  EXPECT_EQ(pm[0].last_seen_seconds(), -4);
  EXPECT_EQ(pm[0].path_dwell_seconds(), 61);
  EXPECT_EQ(pm[0].ipv4(), "100.64.0.3");
  EXPECT_EQ(PeersFromProto(pm), peers);
  EXPECT_TRUE(PeersFromProto(PeersToProto({})).empty());

  VoiceStatus voice = FullVoice();
  v1::VoiceStatus vm = VoiceStatusToProto(voice);
  // 0.25 is exact in binary, so comparing for equality is sound.
  EXPECT_EQ(vm.participants(1).jitter_ms(), 0.25);
  EXPECT_EQ(VoiceStatusFromProto(&vm), voice);

  LocalProfile profile = FullProfile();
  v1::LocalProfile lm = LocalProfileToProto(profile);
  EXPECT_EQ(LocalProfileFromProto(&lm), profile);

  // The two devices differ in every member, so an entry put in the wrong place or a flag not
  // copied would show.
  std::vector<AudioDevice> devices = {{"a", "Mic", false}, {"b", "Headset", true}};
  EXPECT_EQ(AudioDevicesFromProto(AudioDevicesToProto(devices)), devices);
}

// Each converter that takes a pointer is given null and must return the same record as default
// construction.
TEST(Convert, AbsentMessagesGiveZeroRecords) {
  EXPECT_EQ(StatusFromProto(nullptr), DaemonStatus{});
  EXPECT_EQ(PeerFromProto(nullptr), ConnectedPeer{});
  EXPECT_EQ(VoiceStatusFromProto(nullptr), VoiceStatus{});
  EXPECT_EQ(LocalProfileFromProto(nullptr), LocalProfile{});
  EXPECT_EQ(TransportFromProto(nullptr), TransportStats{});

  // A status without its transport message, as an older daemon might send.
  v1::DaemonStatus m;
  m.set_running(true);
  // has_transport() is false here, so this goes through the null branch of the transport
  // converter.
  DaemonStatus s = StatusFromProto(&m);
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Transport, TransportStats{});
  // The daemon always sends one.
  EXPECT_TRUE(StatusToProto(DaemonStatus{}).has_transport());
}

// Sends the list through real serialization, because the question is whether an entry without any
// content survives the wire between two full ones.
TEST(Convert, EmptyListEntryOnTheWireGivesAZeroRecordInItsPlace) {
  v1::ListPeersResponse sent;
  *sent.add_peers() = PeerToProto(FullPeer());
  // The returned entry is left untouched, so it is written with a length of zero.
  sent.add_peers();
  *sent.add_peers() = PeerToProto(FullPeer());
  v1::ListPeersResponse received;
  ASSERT_TRUE(received.ParseFromString(sent.SerializeAsString()));
  auto peers = PeersFromProto(received.peers());
  // Asserted before the indexing below, which needs three entries.
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0], FullPeer());
  EXPECT_EQ(peers[1], ConnectedPeer{});
  EXPECT_EQ(peers[2], FullPeer());
}

}  // namespace
}  // namespace holvane::ipc
