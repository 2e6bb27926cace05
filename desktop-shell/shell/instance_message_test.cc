/*
 * Checks the byte form of the message between instances by encoding, damaging and decoding it, and
 * comparing whole messages for equality.
 */
#include "shell/instance_message.h"

#include <gtest/gtest.h>

#include "shell/constants.h"

namespace holvane::desktop {
namespace {

TEST(InstanceMessage, RoundTripsAnyBytes) {
  InstanceMessage message{
      "/home/u",
      {"/usr/bin/holvane-desktop", "holvane://invite?lobby_id=a&code=b", "", std::string("x\0y\n", 4), "大厅"}};
  auto bytes = EncodeInstanceMessage(message);
  ASSERT_TRUE(bytes);
  auto back = DecodeInstanceMessage(*bytes);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, message);

  // No arguments and an empty directory still make a message of 12 bytes: magic, count and one
  // zero length.
  InstanceMessage empty;
  auto none = DecodeInstanceMessage(*EncodeInstanceMessage(empty));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, empty);
}

TEST(InstanceMessage, IsBoundedBothWays) {
  InstanceMessage big{"/", {std::string(kInstanceMessageMax, 'a')}};
  EXPECT_FALSE(EncodeInstanceMessage(big));
  // The largest that fits: magic, count, cwd length, arg length.
  InstanceMessage fits{"", {std::string(kInstanceMessageMax - 4 - 4 - 4 - 4, 'a')}};
  auto bytes = EncodeInstanceMessage(fits);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kInstanceMessageMax);
  EXPECT_TRUE(DecodeInstanceMessage(*bytes));
  EXPECT_FALSE(DecodeInstanceMessage(*bytes + "x"));
}

TEST(InstanceMessage, RefusesDamagedMessages) {
  std::string good = *EncodeInstanceMessage({"/tmp", {"prog", "holvane://auth?code=1"}});
  // Byte 4 is the top byte of the big-endian count, so a count of 2 turns into 0x7f000002.
  std::string hugeCount = good;
  hugeCount[4] = '\x7f';
  std::string longArg = good;
  // The offset skips magic, count, directory length and "/tmp", 16 bytes, then goes to the low
  // byte of the length. The argument now claims 64 bytes where 29 follow.
  longArg[4 + 4 + 4 + 4 + 3] = '\x40';  // the first argument's length, beyond the message
  std::string wrongMagic = good;
  wrongMagic[0] = 'X';
  for (const std::string& bad : {std::string(), std::string("HVI1"), good.substr(0, good.size() - 1), good + '\0',
                                 hugeCount, longArg, wrongMagic}) {
    EXPECT_FALSE(DecodeInstanceMessage(bad)) << bad.size();
  }
}

}  // namespace
}  // namespace holvane::desktop
