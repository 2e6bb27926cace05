// The protocol's wire form: what each message encodes to, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "holvane/v1/daemon.pb.h"
#include "holvane/v1/diagnostics.pb.h"
#include "holvane/v1/media.pb.h"
#include "pb/holvanev1/enum_names.h"

namespace holvane::v1 {
namespace {

// Takes ints because values above 0x7F would be a narrowing error in a list of signed chars. Zero
// bytes are kept, as they would not be from a C string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

struct EncodeCase {
  const char* name;
  std::function<std::string()> encode;
  std::string want;
};

TEST(Wire, EncodesAsTheSchemaSays) {
  const EncodeCase cases[] = {
      {"empty request", [] { return GetStatusRequest().SerializeAsString(); }, ""},
      {"ping request", [] { return PingRequest().SerializeAsString(); }, ""},
      {"ping response", [] { return PingResponse().SerializeAsString(); }, ""},
      {"all-zero status",
       [] {
         // Setting a plain field to its zero value writes nothing, so this equals a message never
         // touched.
         DaemonStatus s;
         s.set_running(false);
         s.set_peer_count(0);
         s.set_ipv4("");
         return s.SerializeAsString();
       },
       ""},
      {"present but empty status",
       [] {
         // mutable_status() alone marks the field present: key 0x0A (field 1, length-delimited),
         // then length 0.
         GetStatusResponse r;
         r.mutable_status();
         return r.SerializeAsString();
       },
       bytes({0x0A, 0x00})},
      {"absent status", [] { return GetStatusResponse().SerializeAsString(); }, ""},
      {"no peers", [] { return ListPeersResponse().SerializeAsString(); }, ""},
      {"flapping takes a two-byte key",
       [] {
         // A key is the field number times 8 plus the wire type. Field 16 gives 128, the first key
         // too large for one varint byte.
         ConnectedPeer p;
         p.set_flapping(true);
         return p.SerializeAsString();
       },
       bytes({0x80, 0x01, 0x01})},
      {"negative int64 takes ten bytes",
       [] {
         // All 64 bits are set, and a varint carries 7 per byte: nine full bytes, then one for the
         // last bit.
         ConnectedPeer p;
         p.set_last_seen_seconds(-1);
         return p.SerializeAsString();
       },
       bytes({0x60, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"double is eight bytes little-endian",
       [] {
         // 0x59 is field 11 with the 64-bit wire type; 1.5 is 0x3FF8000000000000, low byte first.
         ConnectedPeer p;
         p.set_latency_ms(1.5);
         return p.SerializeAsString();
       },
       bytes({0x59, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
      {"fields in number order",
       [] {
         // Set in reverse on purpose: ok (field 1) still comes out before error_message (field 3).
         OperationResult r;
         r.set_error_message("x");
         r.set_ok(true);
         return r.SerializeAsString();
       },
       bytes({0x08, 0x01, 0x1A, 0x01, 'x'})},
      {"each peer its own field 1 entry, in order",
       [] {
         ListPeersResponse r;
         r.add_peers()->set_name("a");
         r.add_peers()->set_name("b");
         return r.SerializeAsString();
       },
       bytes({0x0A, 0x03, 0x12, 0x01, 'a', 0x0A, 0x03, 0x12, 0x01, 'b'})},
      {"voice input mode enum",
       [] {
         // 300 is 2 * 128 + 44: the low seven bits with the continuation bit give 0xAC, then 0x02.
         // Field 2 is unset and leaves no trace.
         SetVoiceInputModeRequest r;
         r.set_mode(VOICE_INPUT_MODE_OPEN_MIC);
         r.set_vad_hangover_ms(300);
         return r.SerializeAsString();
       },
       bytes({0x08, 0x03, 0x18, 0xAC, 0x02})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encode(), c.want) << c.name;
  }
}

TEST(Wire, AbsentMessagesReadAsZeroValues) {
  GetStatusResponse empty;
  ASSERT_TRUE(empty.ParseFromString(bytes({0x0A, 0x00})));
  EXPECT_TRUE(empty.has_status());
  EXPECT_FALSE(empty.status().running());
  EXPECT_EQ(empty.status().peer_count(), 0u);

  // Reading an unset submessage yields its default instance, so callers need has_status() to tell
  // absent from empty.
  GetStatusResponse absent;
  EXPECT_FALSE(absent.has_status());
  EXPECT_FALSE(absent.status().running());

  ConnectResponse noResult;
  EXPECT_FALSE(noResult.result().ok());
  EXPECT_EQ(noResult.result().error_message(), "");

  ListPeersResponse noPeers;
  ASSERT_TRUE(noPeers.ParseFromString(""));
  EXPECT_EQ(noPeers.peers_size(), 0);
}

// The number is stored as received, so a value unknown to this schema can be passed on without
// loss.
TEST(Wire, UnknownEnumNumbersSurvive) {
  DaemonStatus s;
  ASSERT_TRUE(s.ParseFromString(bytes({0x48, 0x09})));  // path_summary = 9
  EXPECT_EQ(static_cast<int>(s.path_summary()), 9);
  EXPECT_EQ(s.SerializeAsString(), bytes({0x48, 0x09}));
  EXPECT_EQ(PathValueName(9), "9");
  EXPECT_EQ(PathValueName(PATH_DERP), "PATH_DERP");
  EXPECT_EQ(VoiceInputModeValueName(2), "VOICE_INPUT_MODE_PUSH_TO_TALK");
}

TEST(Wire, UnknownFieldsAreSkippedAndKept) {
  // field 99 (varint 7), then ok = true
  std::string in = bytes({0x98, 0x06, 0x07, 0x08, 0x01});
  // Field 99 has key 99 * 8 = 792, which is 6 * 128 + 24, hence 0x98 0x06.
  OperationResult r;
  ASSERT_TRUE(r.ParseFromString(in));
  EXPECT_TRUE(r.ok());
  std::string out = r.SerializeAsString();
  // Checks only that the bytes are still there, not where: the unknown field need not keep its
  // place before ok.
  EXPECT_NE(out.find(bytes({0x98, 0x06, 0x07})), std::string::npos);
}

// Indices count from 0 in the order of declaration within one .proto file, so OperationResult is
// the 19th message of its file. Inserting or moving a message shifts those after it; appending one
// changes only the count.
TEST(Wire, DeclarationOrderFixesIndices) {
  EXPECT_EQ(GetStatusRequest::descriptor()->index(), 0);
  EXPECT_EQ(OperationResult::descriptor()->index(), 18);
  EXPECT_EQ(TransportStats::descriptor()->index(), 24);
  EXPECT_EQ(DaemonStatus::descriptor()->file()->message_type_count(), 25);
  EXPECT_EQ(PingRequest::descriptor()->file()->message_type_count(), 4);
  EXPECT_EQ(VoiceStatus::descriptor()->index(), 10);
  EXPECT_EQ(SetAudioDevicesResponse::descriptor()->file()->message_type_count(), 21);
  EXPECT_EQ(SetPushToTalkRequest::descriptor()->file()->service(0)->method(8)->name(), "SetPushToTalk");
}

}  // namespace
}  // namespace holvane::v1
