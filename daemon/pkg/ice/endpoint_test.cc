// The ICE endpoint text, both ways.
#include "ice/endpoint.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace holvane::ice {
namespace {

std::string keyText(std::string bytes) { return Base64Encode(bytes); }

TEST(EndpointText, RoundTrips) {
  // 0xfb 0xff 0xbf is "+/+/" in standard base64 and "-_-_" URL-safe.
  std::string plusSlash;
  while (plusSlash.size() < 30) plusSlash += "\xfb\xff\xbf";
  // The loop stops at 30 bytes, ten groups of three; these two make the 32 of a key.
  plusSlash += "\xfb\xff";
  const std::string keys[] = {keyText(std::string(32, '\0')), keyText(std::string(32, 'k')), keyText(plusSlash)};
  for (const auto& key : keys) {
    ASSERT_EQ(key.size(), 44u);
    auto text = EndpointString(key).value();
    EXPECT_EQ(text.size(), 49u) << text;
    EXPECT_TRUE(text.starts_with("ice://")) << text;
    // The search starts at 6 because the prefix itself contains slashes.
    EXPECT_EQ(text.find_first_of("+/=", 6), std::string::npos) << text;
    auto ep = ParseEndpointString(text).value();
    EXPECT_EQ(ep->PeerPublicKey(), key);
    EXPECT_EQ(ep->Network(), "ice");
    EXPECT_EQ(ep->String(), text);
    EXPECT_EQ(ep->DstToString(), text);
    EXPECT_EQ(ep->DstToBytes(), text);
    // The endpoint names a peer and not an address, so it has no IP on either side.
    EXPECT_FALSE(ep->DstIP().Valid());
    EXPECT_FALSE(ep->SrcIP().Valid());
    EXPECT_EQ(ep->SrcToString(), "");
  }
  EXPECT_EQ(EndpointString(keyText(plusSlash)).value().substr(6, 8), "-_-_-_-_");
  // An endpoint made from a text that is not a key has no text of its own.
  EXPECT_EQ(Endpoint("not base64").String(), "");
}

TEST(EndpointText, RefusesMalformedTexts) {
  EXPECT_EQ(EndpointString("not base64!").error().Text(),
            "decode peer public key: illegal base64 data at input byte 3");
  const std::pair<std::string, std::string> bad[] = {
      {"127.0.0.1:51820", "not an ice endpoint"},
      {"derp://aHR0cA/aaaa", "not an ice endpoint"},
      {"ICE://" + Base64RawURLEncode(std::string(32, 'k')), "not an ice endpoint"},
      {"ice://" + Base64RawURLEncode(std::string(31, 'k')), "ice endpoint public key has 31 bytes, want 32"},
      {"ice://" + Base64RawURLEncode(std::string(33, 'k')), "ice endpoint public key has 33 bytes, want 32"},
      {"ice://", "ice endpoint public key has 0 bytes, want 32"},
      {"ice://" + Base64Encode(std::string(32, 'k')), "decode ice endpoint: illegal base64 data at input byte 43"},
      {"ice://a+b", "decode ice endpoint: illegal base64 data at input byte 1"},
  };
  for (const auto& [text, want] : bad) EXPECT_EQ(ParseEndpointString(text).error().Text(), want) << text;
}

}  // namespace
}  // namespace holvane::ice
