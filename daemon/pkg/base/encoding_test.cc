/*
 * Checks the base64 and hexadecimal codecs by round trips over the tail lengths, by known texts,
 * and by refusals. Refusals are compared on their whole text, so the reported position is fixed as
 * well.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace holvane {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  // Lengths 0 to 6 cover whole quanta and tails of one and two bytes. The last input holds a zero
  // byte, so its length is given explicitly.
  for (std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                          std::string("\0\xff\x10", 3)}) {
    auto decoded = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(decoded) << s;
    EXPECT_EQ(*decoded, s);
  }
  EXPECT_EQ(Base64Encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode(std::string_view("fo")), "Zm8=");
}

TEST(Base64, RefusesWhatIsNotStrictPaddedBase64) {
  // A text that ends too early is reported at its length, "Zm9" at 3. A wrong character is
  // reported at its own index: "Zm8=x" at 4, because data follows finished padding.
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9", "illegal base64 data at input byte 3"},   {"Zm8", "illegal base64 data at input byte 3"},
      {"Zm8=x", "illegal base64 data at input byte 4"}, {"Z===", "illegal base64 data at input byte 1"},
      {"Zm-v", "illegal base64 data at input byte 2"},  {"Zm9v YmFy", "illegal base64 data at input byte 4"},
  };
  for (const auto& [in, want] : cases) {
    auto r = Base64Decode(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Text(), want) << in;
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy").value(), "foobar");  // line breaks are skipped
}

TEST(Base64RawURL, UsesTheURLAlphabetWithoutPadding) {
  // 0xfb 0xff gives "+/8=" in the standard form.
  EXPECT_EQ(Base64RawURLEncode(std::string_view("\xfb\xff", 2)), "-_8");
  // Six bytes fill two quanta and need neither of the two characters in which the alphabets
  // differ, so the standard form gives the same text.
  EXPECT_EQ(Base64RawURLEncode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(Base64RawURLEncode(std::string_view("f")), "Zg");
  for (std::string s :
       std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", std::string("\0\xfb\xff", 3)}) {
    auto decoded = Base64RawURLDecode(Base64RawURLEncode(s));
    ASSERT_TRUE(decoded) << s;
    EXPECT_EQ(*decoded, s);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"Zg==", "illegal base64 data at input byte 2"},   // padding
      {"Zm+v", "illegal base64 data at input byte 2"},   // standard alphabet
      {"Zm9vY", "illegal base64 data at input byte 5"},  // one character cannot hold a byte
      {"Zm 9", "illegal base64 data at input byte 2"},
  };
  for (const auto& [in, want] : bad) {
    auto r = Base64RawURLDecode(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Text(), want) << in;
  }
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(HexEncode(std::string_view("\x01\xab", 2)), "01ab");
  EXPECT_EQ(HexDecode("01AB").value(), std::string("\x01\xab", 2));
  // The three digits are valid, so only the length can fail.
  EXPECT_EQ(HexDecode("abc").error().Text(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().Text(), "encoding/hex: invalid byte: U+007A");
}

}  // namespace
}  // namespace holvane
