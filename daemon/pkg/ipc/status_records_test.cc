// The records' JSON form: member names, order, omission, and reading back.
#include "ipc/status_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "ipc/testing_records.h"

namespace holvane::ipc {
namespace {

using ::testing::HasSubstr;
using namespace testing;

// Encodes a record and fails the calling test if that does not work. It then returns "" rather
// than reading the missing value, so the test can go on to its next check.
template <typename T>
std::string text(const T& v) {
  auto t = ToJsonText(v);
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : "";
}

// The 19 transport members at zero, kept apart because DaemonStatus embeds them whole: none of
// them is omitted when empty.
const char kZeroTransport[] =
    R"({"mtu":0,"ice_sent_packets":0,"ice_recv_packets":0,"ice_recv_drops":0,"ice_send_errors":0,)"
    R"("ice_recv_errors":0,"ice_probe_sent":0,"ice_probe_ack_sent":0,"ice_probe_ack_received":0,)"
    R"("ice_probe_timeouts":0,"ice_probe_invalid":0,"ice_max_packet_bytes":0,"derp_sent_packets":0,)"
    R"("derp_recv_packets":0,"derp_recv_drops":0,"derp_suppressed_packets":0,"derp_send_errors":0,)"
    R"("derp_recv_errors":0,"derp_max_packet_bytes":0})";

// Compares whole strings, so an extra key, a missing key or a changed order fails alike. Default
// records show which members survive when everything is empty.
TEST(RecordJson, EmptyRecordsWriteOnlyTheirFixedMembers) {
  EXPECT_EQ(text(DaemonStatus{}),
            std::string(R"({"running":false,"vpn_active":false,"ip4":"","ip6":"","peer_count":0,"relay_used":false,)"
                        R"("relay_url":"","path_summary":"","path_flaps_total":0,"transport":)") +
                kZeroTransport + "}");
  EXPECT_EQ(text(ConnectedPeer{}),
            R"({"public_key":"","name":"","ip4":"","ip6":"","direct":false,"path":"","latency_ms":0,)"
            R"("last_seen_secs":0,"path_transitions":0,"path_dwell_secs":0})");
  // Codec, network, input mode and participants are all absent here, while the false flags stay.
  EXPECT_EQ(text(VoiceStatus{}),
            R"({"joined":false,"muted":false,"deafened":false,"local_speaking":false,"transmitting":false})");
  EXPECT_EQ(text(LocalProfile{"pk", false, "", "", ""}), R"({"public_key":"pk","enrolled":false})");
  EXPECT_EQ(
      text(VoiceParticipant{}),
      R"({"public_key":"","speaking":false,"packets_rx":0,"packets_tx":0,"loss_percent":0,"jitter_ms":0,"secure":false})");
  EXPECT_EQ(text(AudioDevice{}), R"({"id":"","name":"","is_default":false})");
  // These lists stay as [] when empty, in contrast to the participants above.
  EXPECT_EQ(text(AudioDeviceList{}), R"({"capture":[],"playback":[]})");
  EXPECT_EQ(text(std::vector<ConnectedPeer>{}), "[]");
}

// Sets the omittable members too, so that their places among the fixed ones are checked.
TEST(RecordJson, FullRecordsKeepTheirMemberOrder) {
  // The flap count is the largest uint64_t, which would come out wrong if it passed through a
  // signed integer or a double. The transport counters run from 1 to 18, so two swapped members
  // would show.
  EXPECT_EQ(text(FullStatus()),
            R"({"running":true,"vpn_active":true,"ip4":"100.64.0.2","ip6":"fd7a::2","network_id":"net-1",)"
            R"("room_id":"net-1","peer_count":3,"relay_used":true,"relay_url":"https://derp.example/derp",)"
            R"("path_summary":"derp","path_flaps_total":18446744073709551615,"transport":{"mtu":1280,)"
            R"("ice_sent_packets":1,"ice_recv_packets":2,"ice_recv_drops":3,"ice_send_errors":4,)"
            R"("ice_recv_errors":5,"ice_probe_sent":6,"ice_probe_ack_sent":7,"ice_probe_ack_received":8,)"
            R"("ice_probe_timeouts":9,"ice_probe_invalid":10,"ice_max_packet_bytes":11,"derp_sent_packets":12,)"
            R"("derp_recv_packets":13,"derp_recv_drops":14,"derp_suppressed_packets":15,"derp_send_errors":16,)"
            R"("derp_recv_errors":17,"derp_max_packet_bytes":18}})");
  EXPECT_EQ(text(FullPeer()),
            R"({"public_key":"pk+/=","user_id":"u1","display_name":"Ada \u003cdev\u003e \u0026 co","name":"laptop",)"
            R"("ip4":"100.64.0.3","ip6":"fd7a::3","direct":true,"path":"next-hop","endpoint":"ice://pk",)"
            R"("candidate_endpoint":"192.0.2.1:4000","relay_url":"https://derp.example/derp","next_hop":"hop-key",)"
            R"("latency_ms":12.5,"last_seen_secs":-4,"last_error":"probe timeout","path_transitions":9,)"
            R"("path_dwell_secs":61,"flapping":true})");
  // A double holding a whole number is written without a fraction, 0 rather than 0.0, while 2.5
  // and 0.25 keep theirs.
  EXPECT_EQ(
      text(FullVoice()),
      R"({"joined":true,"muted":true,"deafened":true,"network_id":"net-1","codec":"opus","participants":[)"
      R"({"public_key":"pk1","speaking":true,"packets_rx":10,"packets_tx":20,"loss_percent":0,"jitter_ms":0,"secure":true},)"
      R"({"public_key":"pk2","speaking":false,"packets_rx":1,"packets_tx":2,"loss_percent":2.5,"jitter_ms":0.25,"secure":false}],)"
      R"("input_mode":"push_to_talk","local_speaking":true,"transmitting":true})");
  EXPECT_EQ(text(FullProfile()),
            R"({"public_key":"pk","enrolled":true,"device_id":"dev-1","device_name":"my pc","user_id":"u1"})");
  EXPECT_EQ(text(AudioDeviceList{{{"c1", "Mic", true}}, {{"p1", "Speakers", false}, {"p2", "Phones", true}}}),
            R"({"capture":[{"id":"c1","name":"Mic","is_default":true}],"playback":[{"id":"p1","name":"Speakers",)"
            R"("is_default":false},{"id":"p2","name":"Phones","is_default":true}]})");
}

TEST(RecordJson, ReadingBackGivesTheSameRecord) {
  // The ASSERT inside returns from the lambda only, so one record that fails to read does not stop
  // the ones after it.
  auto roundTrip = [](const auto& record) {
    using T = std::decay_t<decltype(record)>;
    auto back = FromJsonText<T>(text(record));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, record);
  };
  roundTrip(FullStatus());
  // Default records matter here: their omitted members must come back as the same empty values.
  roundTrip(DaemonStatus{});
  roundTrip(FullPeer());
  // Pairs a full peer with an empty one, so a value carried over from one list element to the next
  // would show.
  roundTrip(std::vector<ConnectedPeer>{FullPeer(), ConnectedPeer{}});
  roundTrip(FullVoice());
  roundTrip(VoiceStatus{});
  roundTrip(FullProfile());
  roundTrip(AudioDeviceList{{{"c1", "Mic", true}}, {}});
  roundTrip(FullTransport());
}

TEST(RecordJson, ReadingIgnoresUnknownAndNullMembers) {
  // The unknown key holds a nested object, so skipping it must cover the whole value. The null
  // device_id reads like an absent one.
  auto p = FromJsonText<LocalProfile>(R"({"public_key":"pk","future":{"x":[1]},"device_id":null,"enrolled":true})");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, (LocalProfile{"pk", true, "", "", ""}));
  // A null inside a list is still an element: it becomes a default participant and keeps its
  // place, so the size is 2 and "a" lands at index 1.
  auto v = FromJsonText<VoiceStatus>(R"({"joined":true,"participants":[null,{"public_key":"a"}]})");
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->Participants.size(), 2u);
  EXPECT_EQ(v->Participants[0], VoiceParticipant{});
  EXPECT_EQ(v->Participants[1].PublicKey, "a");
}

TEST(RecordJson, ReadingRefusesWrongTypes) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The numbers sit at the edges of their types: 1.5 is no integer, -1 does not fit an unsigned
  // count, and 9223372036854775808 is one above the largest int64_t. The last text lacks its
  // closing brace, so it fails in the parser before any member is read.
  const Case cases[] = {
      {R"([])", "want an object, got array"},
      {R"({"running":"yes"})", "running: want a boolean, got string"},
      {R"({"ip4":4})", "ip4: want a string, got number"},
      {R"({"peer_count":1.5})", "peer_count: want an integer, got number"},
      {R"({"path_flaps_total":-1})", "path_flaps_total: integer out of range"},
      {R"({"peer_count":9223372036854775808})", "peer_count: integer out of range"},
      {R"({"transport":{"mtu":"big"}})", "transport: mtu: want an integer, got string"},
      {R"({"running":true)", "parse JSON: malformed JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = FromJsonText<DaemonStatus>(c.json);
    // Must stop this test on success, since the next line reads the error.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
  }
  // The error names the way down to the bad value: the key, the zero-based index, then the inner
  // key. The empty object at index 0 is valid, hence [1].
  auto v = FromJsonText<VoiceStatus>(R"({"participants":[{},{"jitter_ms":"x"}]})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "participants: [1]: jitter_ms: want a number, got string");
}

// The nlohmann library would write NaN as null when dumping; the record text must fail instead, so
// that a bad number is not passed on unnoticed.
TEST(RecordJson, NonFiniteNumberCannotBeWritten) {
  ConnectedPeer p;
  p.LatencyMs = std::nan("");
  EXPECT_FALSE(ToJsonText(p));
}

}  // namespace
}  // namespace holvane::ipc
