/*
 * Exercises the key file and the key texts against a real temporary folder. The file tests go
 * through the load-or-create call, covering creation, reading back, malformed content and paths
 * that are not regular files. They compare whole error texts, so a change of wording in the loader
 * or the parser fails here too. The last test checks the public-key text without touching the
 * disk.
 */
#include "derp/nodekey.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/private_file.h"
#include "testsupport/temp_dir.h"

namespace holvane::derp {
namespace {

namespace fs = std::filesystem;

class NodeKeyFile : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"holvane-derp"};
  fs::path dir_ = tmp_.Path();
};

TEST_F(NodeKeyFile, CreatedClampedThenReadBack) {
  fs::path path = dir_ / "state" / "derp.key";
  auto first = LoadOrCreateNodeKey(path.string()).value();
  EXPECT_EQ(first[0] & 7, 0);
  // Masking with 0xC0 checks both top bits at once: bit 7 must be clear and bit 6 set.
  EXPECT_EQ(first[31] & 0xC0, 0x40);
  std::string content = ReadWholeFile(path).value();
  // 8 characters of prefix and 64 hex digits; a trailing line feed would make it 73.
  EXPECT_EQ(content.size(), 72u);
  EXPECT_EQ(content.substr(0, 8), "privkey:");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The file now exists, so this call takes the reading path and must yield the same key.
  EXPECT_EQ(LoadOrCreateNodeKey(path.string()).value(), first);
}

TEST_F(NodeKeyFile, AnythingButTheExactTextIsRefused) {
  fs::path path = dir_ / "derp.key";
  std::string good = PrivateKeyText(GenerateNodeKey().value());
  // Each case gets past the checks before the one it targets. Keeping 70 characters and adding
  // "zz" leaves the length at 72, so the size check passes and the digits themselves are refused.
  const std::pair<std::string, std::string> cases[] = {
      {good + "\n", "parse derp node key: key hex has the wrong size, got 65 want 64"},
      {"nodekey:" + good.substr(8), "parse derp node key: key hex string doesn't have expected type prefix privkey:"},
      {good.substr(0, 70) + "zz", "parse derp node key: invalid hex character in key"},
      {"", "parse derp node key: key hex string doesn't have expected type prefix privkey:"},
  };
  for (const auto& [content, want] : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    auto r = LoadOrCreateNodeKey(path.string());
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().Text(), want);
  }
}

// Whatever stands at the path is never written through: a dangling link
// (whose target would receive the private key) and a FIFO (whose open
// would block) are refused, and nothing is created.
TEST_F(NodeKeyFile, ALinkOrFifoInThePlaceOfTheFileIsRefused) {
  fs::path link = dir_ / "derp.key", target = dir_ / "elsewhere";
  fs::create_symlink(target, link);
  auto r = LoadOrCreateNodeKey(link.string());
  ASSERT_FALSE(r);
  // The link's missing target makes the first read report no such file, exclusive creation then
  // finds the link in the way, and the second read fails the same way. That second error is the
  // one returned.
  EXPECT_EQ(r.error().Text(), "read derp node key: open " + link.string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(target));

  fs::path fifo = dir_ / "fifo.key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = LoadOrCreateNodeKey(fifo.string());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "read derp node key: open " + fifo.string() + ": not a regular file");
}

TEST(NodeKeyText, UpperCaseDigitsAreReadAndWrittenLower) {
  auto priv = GenerateNodeKey().value();
  std::string text = NodeKeyText(PublicOf(priv));
  std::string upper = text;
  // Starts at 8 to leave the prefix in lower case, because the prefix is compared exactly and only
  // the digits may be in either case.
  for (size_t i = 8; i < upper.size(); i++) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(NodeKeyText(ParseNodeKeyText(upper).value()), text);
  EXPECT_FALSE(ParseNodeKeyText("privkey:" + text.substr(8)));
}

}  // namespace
}  // namespace holvane::derp
