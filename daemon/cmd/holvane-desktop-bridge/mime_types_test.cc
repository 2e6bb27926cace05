/*
 * Checks how a MIME type is picked from a path. The text after the last dot of the last path
 * element is looked up, without regard to case, in the given table first and in the built-in list
 * second; what matches neither comes out as application/octet-stream. The first test leaves the
 * table argument out, the second passes one parsed from text or written in place.
 */
#include "holvane-desktop-bridge/mime_types.h"

#include <gtest/gtest.h>

namespace holvane::bridge {
namespace {

TEST(DetectMIME, TheExtensionOfTheLastElementInLowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"X.PNG", "image/png"},
      {"/home/u/a.tar.gz", "application/gzip"},
      {"Makefile", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
      {"C:\\dir.d\\file", "application/octet-stream"},
      {"C:\\docs\\Report.Pdf", "application/pdf"},
      {"a.txt;x", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {".profile", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(detectMIME(path), want) << path;
}

TEST(DetectMIME, TheSystemTableFirstThenTheBuiltIns) {
  MIMETypes system = ParseMIMETypes(
      "# comment line\n"
      "text/x-first\t\tfst dup\n"
      "text/x-second dup  \r\n"
      "application/x-empty\n"
      "  image/x-Case   CAS # trailing comment\n");
  EXPECT_EQ(detectMIME("a.fst", system), "text/x-first");
  EXPECT_EQ(detectMIME("a.DUP", system), "text/x-first");  // the first line that lists it
  // Extensions are folded in the table too, so CAS is found as cas, but the type keeps the case it
  // was written in.
  EXPECT_EQ(detectMIME("a.cas", system), "image/x-Case");
  EXPECT_EQ(detectMIME("a.webp", system), "image/webp");  // not in this table: built in
  EXPECT_EQ(detectMIME("a.webp", {}), "image/webp");
  EXPECT_EQ(detectMIME("a.unknown", {}), "application/octet-stream");
  // What follows a ";" in an entry is dropped, and blanks around it.
  EXPECT_EQ(detectMIME("a.x", {{"x", " text/plain; charset=utf-8 "}}), "text/plain");
}

}  // namespace
}  // namespace holvane::bridge
