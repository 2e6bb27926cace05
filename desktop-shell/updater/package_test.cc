/*
 * Tests unpacking and installing separately, with small packages built in memory and programs put
 * into a temporary folder. The unpacking tests look for a part of the error that tells which rule
 * refused the package. The install tests look at the folder afterwards: contents, modes, inode and
 * number of entries, for a success and for a rename that fails.
 */
#include "updater/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "updater/install.h"
#include "updater/testing.h"

namespace holvane::desktop::updater {
namespace {

using testing::Entry;
using testing::ProgramsPackage;
using testing::ReadFile;
using testing::WriteFile;
using testing::WritePackage;

TEST(UpdatePackage, UnpacksExactlyTheTwoPrograms) {
  // The literal is split because "\x7fE" would read the E as one more hex digit. The bridge's
  // 300000 bytes exceed the 64 KiB read buffer, so readEntry has to join several pieces.
  auto programs =
      UnpackPackage(ProgramsPackage("desktop\x7f"
                                    "ELF",
                                    std::string(300000, 'b')));
  ASSERT_TRUE(programs) << programs.error().Text();
  EXPECT_EQ(programs->desktop,
            "desktop\x7f"
            "ELF");
  EXPECT_EQ(programs->bridge, std::string(300000, 'b'));
}

TEST(UpdatePackage, RefusesEverythingButTheTwoProgramsAsPlainFiles) {
  // One byte of content is enough, as these cases turn on names, kinds and counts.
  const Entry desktop{"holvane-desktop", "d"};
  const Entry bridge{"holvane-desktop-bridge", "b"};
  struct Case {
    std::string name;
    std::string package;
    std::string error;
  };
  // In most cases a good desktop entry comes first, so the refusal happens at the second. The hard
  // link has a regular file's type and is caught by its link target. The folder's name comes back
  // with a trailing slash, so the rule against "/" catches it before the type check; the pipe has
  // no slash and reaches that check. The last two expect only the common prefix, because the rest
  // is libarchive's wording.
  std::vector<Case> cases = {
      {"a third file", WritePackage({desktop, bridge, {"README", "x"}}), "unexpected entry \"README\""},
      {"a program in a folder", WritePackage({desktop, {"bin/holvane-desktop-bridge", "b"}}),
       "entry \"bin/holvane-desktop-bridge\" is not at the top"},
      {"a leading ./", WritePackage({{"./holvane-desktop", "d"}, bridge}),
       "entry \"./holvane-desktop\" is not at the top"},
      {"a path out of the folder", WritePackage({desktop, {"../holvane-desktop-bridge", "b"}}), "is not at the top"},
      {"a symbolic link", WritePackage({desktop, {"holvane-desktop-bridge", "/bin/sh", AE_IFLNK}}),
       "entry \"holvane-desktop-bridge\" is a link"},
      {"a hard link", WritePackage({desktop, {"holvane-desktop-bridge", "", AE_IFREG, "holvane-desktop"}}),
       "entry \"holvane-desktop-bridge\" is a link"},
      {"a folder", WritePackage({desktop, {"holvane-desktop-bridge", "", AE_IFDIR}}),
       "\"holvane-desktop-bridge/\" is not at the top"},
      {"a named pipe", WritePackage({desktop, {"holvane-desktop-bridge", "", AE_IFIFO}}), "is not a file"},
      {"a program twice", WritePackage({desktop, bridge, desktop}), "holvane-desktop twice"},
      {"no bridge", WritePackage({desktop}), "no holvane-desktop-bridge"},
      {"no desktop", WritePackage({bridge}), "no holvane-desktop"},
      {"not an archive", "plain bytes", "update package: "},
      {"cut short", ProgramsPackage(std::string(100000, 'x')).substr(0, 200), "update package: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto programs = UnpackPackage(c.package);
    ASSERT_FALSE(programs);
    // Searches anywhere in the text, since each message starts with "update package: ".
    EXPECT_NE(programs.error().Text().find(c.error), std::string::npos) << programs.error().Text();
  }
}

TEST(UpdateInstall, ReplacesBothProgramsByRenameAndLeavesNoTemporaryFile) {
  testsupport::TempDir dir("hvins");
  WriteFile(dir.Join("holvane-desktop"), "old desktop");
  // The bridge may be a link (a test's stand-in): the link itself is replaced.
  std::filesystem::create_symlink("/bin/true", dir.Join("holvane-desktop-bridge"));
  // Holds the old file's inode number for the comparison after the install.
  struct stat before;
  ASSERT_EQ(::stat(dir.Join("holvane-desktop").c_str(), &before), 0);

  // The order in the braces is that of PackagePrograms: desktop, then bridge.
  ASSERT_TRUE(InstallPrograms(dir.Path(), {"new desktop", "new bridge"}));
  EXPECT_EQ(ReadFile(dir.Join("holvane-desktop")), "new desktop");
  EXPECT_EQ(ReadFile(dir.Join("holvane-desktop-bridge")), "new bridge");
  // is_symlink looks at the name itself, whereas reading the file would follow a link and could
  // not tell the difference.
  EXPECT_FALSE(std::filesystem::is_symlink(dir.Join("holvane-desktop-bridge")));
  for (const char* name : {"holvane-desktop", "holvane-desktop-bridge"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.Join(name).c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
    // exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
  }
  struct stat after;
  ASSERT_EQ(::stat(dir.Join("holvane-desktop").c_str(), &after), 0);
  // A new file, not the old one written over: a running image stays whole.
  EXPECT_NE(after.st_ino, before.st_ino);
  size_t files = 0;
  // The iterator also lists names that start with a dot, so a leftover ".holvane-desktop.update-…"
  // would make the count 3.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) files++;
  EXPECT_EQ(files, 2u);
}

TEST(UpdateInstall, AFailedRenameChangesNothingAndLeavesNoTemporaryFile) {
  testsupport::TempDir dir("hvins");
  WriteFile(dir.Join("holvane-desktop"), "old desktop");
  // A folder where the bridge belongs: the first rename fails.
  std::filesystem::create_directories(dir.Join("holvane-desktop-bridge/inside"));
  // Both temporary files are written by the time this fails. InstallPrograms renames the bridge
  // first, so the desktop program has not been touched yet.
  auto installed = InstallPrograms(dir.Path(), {"new desktop", "new bridge"});
  ASSERT_FALSE(installed);
  // The message must name the target that could not be replaced, not the temporary file.
  EXPECT_NE(installed.error().Text().find("install update: rename " + dir.Join("holvane-desktop-bridge")),
            std::string::npos)
      << installed.error().Text();
  EXPECT_EQ(ReadFile(dir.Join("holvane-desktop")), "old desktop");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) files++;
  // The old desktop program and the bridge's folder. The iterator does not descend, so "inside" is
  // not counted.
  EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace holvane::desktop::updater
