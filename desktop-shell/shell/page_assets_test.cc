/*
 * Compares the bundle compiled into the program with the page's dist folder on disk, which is
 * found through an environment variable that must be set. One test matches the keys and bytes of
 * the two, another looks each file up twice after inflating ahead, and the others cover keys that
 * must miss and content types. Since the script's name carries a hash, the tests take it from the
 * key list instead of spelling it out.
 */
#include "shell/page_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace holvane::desktop {
namespace {

namespace fs = std::filesystem;

fs::path distDir() { return fs::path(std::getenv("HOLVANE_SOURCE_DIR")) / "desktop-web" / "dist"; }

// A file that cannot be opened gives an empty string, so it shows up as a mismatch in the
// comparison and not as an error here.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The build embeds what the page's build left in dist; the two agree as
// long as nobody rebuilt the page without rebuilding the shell.
TEST(PageAssets, HoldsEveryFileOfThePageByteForByte) {
  std::vector<std::string> onDisk;
  for (const auto& entry : fs::recursive_directory_iterator(distDir())) {
    // The path relative to dist has no leading slash, so one is put in front to form the bundle's
    // key; key.substr(1) below takes it off again.
    if (entry.is_regular_file()) onDisk.push_back("/" + fs::relative(entry.path(), distDir()).string());
  }
  // Directory iteration has no fixed order, while the bundle's keys come sorted.
  std::sort(onDisk.begin(), onDisk.end());
  ASSERT_EQ(PageAssetKeys(), onDisk);
  ASSERT_NE(std::find(onDisk.begin(), onDisk.end(), "/index.html"), onDisk.end());
  for (const auto& key : onDisk) {
    auto asset = LookupPageAsset(key);
    ASSERT_TRUE(asset) << key;
    EXPECT_TRUE(asset->View() == readFile(distDir() / key.substr(1))) << key;
  }
}

// The first lookup of a file inflated ahead takes those bytes, the next one
// inflates it anew: both are the file.
TEST(PageAssets, FilesInflatedAheadAreServedOnceThenInflatedAnew) {
  // Joining first makes sure lookup 0 finds the inflated bytes ready; lookup 1 then has to inflate
  // the file itself.
  InflatePageAssetsAhead().join();
  for (const auto& key : PageAssetKeys()) {
    const std::string onDisk = readFile(distDir() / key.substr(1));
    for (int lookup = 0; lookup < 2; ++lookup) {
      auto asset = LookupPageAsset(key);
      ASSERT_TRUE(asset) << key;
      EXPECT_TRUE(asset->View() == onDisk) << key << " lookup " << lookup;
    }
  }
}

TEST(PageAssets, FindsOnlyExactKeys) {
  auto keys = PageAssetKeys();
  std::string script;
  for (const auto& k : keys) {
    if (k.ends_with(".js")) script = k;
  }
  ASSERT_FALSE(script.empty());
  // The last key is given its length of 12, so the zero byte after the 11 characters of
  // "/index.html" stays part of it; a lookup that stopped at the zero byte would wrongly find the
  // page.
  for (const std::string& key :
       {std::string(""), std::string("/"), std::string("index.html"), std::string("/assets"), std::string("/assets/"),
        std::string("//index.html"), std::string("/INDEX.HTML"), std::string("/index.html/"),
        std::string("/%69ndex.html"), std::string("/./index.html"), std::string("/assets/../index.html"),
        script + "?v=1", std::string("/index.html\0", 12)}) {
    EXPECT_FALSE(LookupPageAsset(key)) << key;
  }
}

TEST(PageAssets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // ".CSS" shows that case is ignored, and "/assets.js/x" that a dot in a folder name makes no
  // extension.
  for (const auto& c :
       {Case{"/index.html", "text/html"}, Case{"/assets/index-AbC.js", "text/javascript"},
        Case{"/assets/index-AbC.CSS", "text/css"}, Case{"/a.svg", "image/svg+xml"}, Case{"/a.png", "image/png"},
        Case{"/a.woff2", "font/woff2"}, Case{"/a.json", "application/json"}, Case{"/a", "application/octet-stream"},
        Case{"/a.exe", "application/octet-stream"}, Case{"/assets.js/x", "application/octet-stream"}}) {
    EXPECT_EQ(ContentTypeFor(c.path), c.type) << c.path;
  }
}

}  // namespace
}  // namespace holvane::desktop
