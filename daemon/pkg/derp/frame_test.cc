// Frames and boxes against the protocol's fixed vectors, and relay URLs.
#include "derp/frame.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "derp/relay_url.h"

namespace holvane::derp {
namespace {

ByteBuffer hex(std::string_view h) {
  std::string clean;
  for (char c : h) {
    if (c != ' ') clean += c;
  }
  auto raw = HexDecode(clean).value();
  return ByteBuffer(raw.begin(), raw.end());
}

std::array<uint8_t, 32> key(std::string_view h) {
  auto b = hex(h);
  std::array<uint8_t, 32> k;
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

const NodePrivate kServerPriv = key("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbe7f");
const NodePublic kServerPub = key("605a725d2a4adfeeb1a29e17edd621c1b7593ee8cdbc44ac6c4ab6e2f805d23c");
const NodePrivate kClientPriv = key("c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcddde5f");
const NodePublic kClientPub = key("dc2cca31e8e43bbd91dff7e475cca3347eb478107d5bd765aba4ae4a30c35d44");

std::array<uint8_t, kNonceSize> nonceFrom(uint8_t first) {
  std::array<uint8_t, kNonceSize> n;
  for (size_t i = 0; i < n.size(); i++) n[i] = static_cast<uint8_t>(first + i);
  return n;
}

TEST(Frames, MatchTheProtocolVectors) {
  ASSERT_EQ(PublicOf(kServerPriv), kServerPub);
  ASSERT_EQ(PublicOf(kClientPriv), kClientPub);

  ByteBuffer serverKey;
  AppendFrame(serverKey, FrameType::kServerKey, {ServerKeyPayload(kServerPub)});
  EXPECT_EQ(serverKey,
            hex("01 00000028 44455250f09f9491 605a725d2a4adfeeb1a29e17edd621c1b7593ee8cdbc44ac6c4ab6e2f805d23c"));

  auto box = SealBoxWithNonce(AsBytes(kClientInfoJSON), nonceFrom(0x00), kServerPub, kClientPriv).value();
  ByteBuffer clientInfo;
  AppendFrame(clientInfo, FrameType::kClientInfo, {kClientPub, box});
  EXPECT_EQ(clientInfo, hex("02 00000068 dc2cca31e8e43bbd91dff7e475cca3347eb478107d5bd765aba4ae4a30c35d44"
                            "000102030405060708090a0b0c0d0e0f1011121314151617"
                            "3f2460f0966cdd1e4e3a3d30bb6340fc913eb4affe31a47f7b9a9f8f2b164477"
                            "9c7d76288aba9d1bf3d92f3bd403f9ea"));
  // The relay opens it with its own private key and the key the client claims.
  auto opened = OpenBox(std::span(box), kClientPub, kServerPriv).value();
  EXPECT_EQ(std::string(opened.begin(), opened.end()), kClientInfoJSON);

  auto info = SealBoxWithNonce(AsBytes(R"({"version":2})"), nonceFrom(0x18), kClientPub, kServerPriv).value();
  ByteBuffer serverInfo;
  AppendFrame(serverInfo, FrameType::kServerInfo, {info});
  EXPECT_EQ(serverInfo, hex("03 00000035 18191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
                            "4a313e33c779dab5741336805482d087d5dbc3e74e4223ca1cfde9467c"));

  ByteBuffer send, recv;
  AppendFrame(send, FrameType::kSendPacket, {kServerPub, hex("deadbeef")});
  AppendFrame(recv, FrameType::kRecvPacket, {kClientPub, hex("deadbeef")});
  EXPECT_EQ(send, hex("04 00000024 605a725d2a4adfeeb1a29e17edd621c1b7593ee8cdbc44ac6c4ab6e2f805d23c deadbeef"));
  EXPECT_EQ(recv, hex("05 00000024 dc2cca31e8e43bbd91dff7e475cca3347eb478107d5bd765aba4ae4a30c35d44 deadbeef"));
}

TEST(Frames, BoxesRefuseTheWrongKeyOrATamperedByte) {
  auto box = SealBox(AsBytes("hello"), kServerPub, kClientPriv).value();
  EXPECT_EQ(OpenBox(std::span(box), kServerPub, kServerPriv).error().Text(), "box does not open");  // wrong sender
  box.back() ^= 1;
  EXPECT_EQ(OpenBox(std::span(box), kClientPub, kServerPriv).error().Text(), "box does not open");
  EXPECT_EQ(OpenBox(std::span(box).first(39), kClientPub, kServerPriv).error().Text(), "box too short");
}

TEST(Frames, ParseWaitsForWholeFramesAndRefusesHugeOnes) {
  ByteBuffer two;
  AppendFrame(two, FrameType::kPing, {hex("0102030405060708")});
  AppendFrame(two, FrameType::kKeepAlive, {});
  auto first = ParseFrame(std::span(two)).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, FrameType::kPing);
  EXPECT_EQ(ByteBuffer(first->payload.begin(), first->payload.end()), hex("0102030405060708"));
  auto second = ParseFrame(std::span(two).subspan(first->size())).value();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, FrameType::kKeepAlive);
  EXPECT_TRUE(second->payload.empty());

  for (size_t cut : {0, 4, 5, 12}) EXPECT_FALSE(ParseFrame(std::span(two).first(cut)).value()) << cut;

  ByteBuffer huge = hex("05 00100001");  // 1 MiB + 1
  EXPECT_EQ(ParseFrame(std::span(huge)).error().Text(), "frame of 1048577 bytes is over the limit of 1048576");
}

TEST(Frames, ServerKeyNeedsTheMagicAndAKey) {
  EXPECT_EQ(ParseServerKey(ServerKeyPayload(kServerPub)).value(), kServerPub);
  ByteBuffer longer = ServerKeyPayload(kServerPub);
  longer.push_back(7);  // room for later versions
  EXPECT_EQ(ParseServerKey(longer).value(), kServerPub);
  ByteBuffer wrong = ServerKeyPayload(kServerPub);
  wrong[0] = 'X';
  EXPECT_EQ(ParseServerKey(wrong).error().Text(), "server key frame has the wrong magic");
  EXPECT_EQ(ParseServerKey(std::span(longer).first(39)).error().Text(), "server key frame too short");
}

TEST(RelayURLs, DialTargetsAndRefusals) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    uint16_t port;
    const char* authority;
    const char* path;
    bool ip;
  };
  const Case good[] = {
      {"https://relay.example/derp", true, "relay.example", 443, "relay.example", "/derp", false},
      {"https://relay.example:443/derp", true, "relay.example", 443, "relay.example:443", "/derp", false},
      {"http://127.0.0.1:3340/derp", false, "127.0.0.1", 3340, "127.0.0.1:3340", "/derp", true},
      {"HTTPS://[2001:db8::1]:8443", true, "2001:db8::1", 8443, "[2001:db8::1]:8443", "/derp", true},
      {"http://relay.example/other?x=1", false, "relay.example", 80, "relay.example", "/other", false},
  };
  for (const auto& c : good) {
    auto u = ParseRelayURL(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().Text();
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->authority, c.authority) << c.url;
    EXPECT_EQ(u->path, c.path) << c.url;
    EXPECT_EQ(u->hostIsIP, c.ip) << c.url;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"relay.example/derp", "missing scheme"},
      {"ftp://relay.example/derp", "unsupported scheme \"ftp\""},
      {"https:///derp", "missing host"},
      {"https://user@relay.example/derp", "user information is not allowed"},
      {"https://relay.example:0/derp", "invalid port"},
      {"https://relay.example:65536/derp", "invalid port"},
      {"https://relay.example:/derp", "invalid port"},
      {"https://2001:db8::1/derp", "IPv6 address must be in brackets"},
      {"https://[relay]/derp", "invalid IPv6 address"},
      {"https://re lay/derp", "invalid character in host"},
  };
  for (const auto& [url, why] : bad) {
    auto u = ParseRelayURL(url);
    ASSERT_FALSE(u) << url;
    EXPECT_EQ(u.error().Text(), std::string("parse derp relay URL \"") + url + "\": " + why);
  }
}

}  // namespace
}  // namespace holvane::derp
