/*
 * Runs ParseAccelerator over two tables: texts that must parse, each with the accelerator wanted,
 * and texts that must fail, each with its exact error. A change to an error's wording therefore
 * has to be made here too.
 */
#include "shortcut/accelerator.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace holvane::desktop {
namespace {

TEST(ParseAccelerator, ReadsThePagesForm) {
  struct Case {
    const char* text;
    Accelerator want;
  };
  // The defaulted == compares modifiers and keysym together, so a stray modifier fails a case as
  // well. A capital "P" is wanted as XK_p, and "Ctrl" given twice as a single bit.
  for (const Case& c : {
           Case{"Ctrl+Shift+Space", {kControlModifier | kShiftModifier, XK_space}},
           Case{"ctrl+shift+space", {kControlModifier | kShiftModifier, XK_space}},
           Case{" Control + Alt + P ", {kControlModifier | kAltModifier, XK_p}},
           Case{"CommandOrControl+F12", {kControlModifier, XK_F12}},
           Case{"Super+1", {kSuperModifier, XK_1}},
           Case{"Alt+F1", {kAltModifier, XK_F1}},
           Case{"Ctrl+Ctrl+Enter", {kControlModifier, XK_Return}},
           Case{"Space", {0, XK_space}},
           Case{"Shift+Tab", {kShiftModifier, XK_Tab}},
       }) {
    auto parsed = ParseAccelerator(c.text);
    // ASSERT leaves the test here, because a failed result has no accelerator to compare below.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Text();
    EXPECT_EQ(*parsed, c.want) << c.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // F0 and F25 lie just outside the accepted range of 1 to 24.
  for (const Bad& b : {
           Bad{"", "shortcut is empty"},
           Bad{"  ", "shortcut is empty"},
           Bad{"Ctrl+Shift", "shortcut has no key"},
           Bad{"Ctrl+A+B", "shortcut names more than one key"},
           Bad{"Ctrl+Spacebar", "unknown key \"Spacebar\" in shortcut"},
           Bad{"Ctrl++", "unknown key \"\" in shortcut"},
           Bad{"Ctrl+F25", "unknown key \"F25\" in shortcut"},
           Bad{"Ctrl+F0", "unknown key \"F0\" in shortcut"},
           Bad{"Hyper+A", "unknown key \"Hyper\" in shortcut"},
       }) {
    auto parsed = ParseAccelerator(b.text);
    ASSERT_FALSE(parsed) << b.text;
    EXPECT_EQ(parsed.error().Text(), b.error) << b.text;
  }
}

}  // namespace
}  // namespace holvane::desktop
