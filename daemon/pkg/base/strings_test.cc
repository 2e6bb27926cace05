/*
 * Checks the text helpers with tables of inputs and expected results, where each failure prints
 * its input. The cases centre on the edges: empty text, text that is all white space, inner
 * blanks, broken UTF-8 and letters outside ASCII.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace holvane {
namespace {

TEST(TrimSpace, RemovesWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {" \t\r\n\v\f", ""}, {"  laptop \t", "laptop"}, {"a b", "a b"}, {"\r\nx\r\n", "x"}, {"x", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

TEST(TrimUnicodeSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  // In the cut-character case, the bytes e2 80 followed by a space do not decode, so each counts
  // as one kept byte and only the space goes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\u00a0x\u00a0", "x"},
      {"\u3000\u2009\u0085 a \u00a0b \u2028\u202f\u205f\u1680\u2000\u200a", "a \u00a0b"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\xe2\x80 ", "\xe2\x80"},           // a cut character stays
      {" \xff", "\xff"},
      {"\xc2", "\xc2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimUnicodeSpace(in), want) << in;
}

TEST(HasControlCharacter, AsciiControlsOnly) {
  EXPECT_FALSE(HasControlCharacter("hv_abc-DEF_123 Ünï"));
  // The text with a NUL needs its length of 3 given: built from the pointer alone, the view would
  // end at "a".
  for (std::string_view s : {std::string_view("a\nb"), std::string_view("a\rb"), std::string_view("a\0b", 3),
                             std::string_view("\x7f"), std::string_view("\t"), std::string_view("\x1f")}) {
    EXPECT_TRUE(HasControlCharacter(s)) << s;
  }
}

// The bytes of Ü lie outside 'A' to 'Z', so it keeps its case.
TEST(ToLower, OnlyAsciiLetters) { EXPECT_EQ(ToLower("WARN: Ünï 9"), "warn: Ünï 9"); }

TEST(LowerFirstWord, LeavesAcronymsAlone) {
  const std::pair<std::string, std::string> cases[] = {
      {"Failed to connect", "failed to connect"}, {"SSL error", "SSL error"}, {"x", "x"}, {"", ""}, {"Ok", "ok"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LowerFirstWord(in), want) << in;
}

}  // namespace
}  // namespace holvane
