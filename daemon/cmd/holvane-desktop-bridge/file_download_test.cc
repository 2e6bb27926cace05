// files.download through the program: the service's bytes or its redirect
// to the storage, the names a download is saved under, what is refused,
// and what no failure leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "holvane-desktop-bridge/files.h"
#include "holvane-desktop-bridge/files_testing.h"
#include "holvane-desktop-bridge/handle.h"
#include "testsupport/exfat_folder.h"
#include "testsupport/netns.h"

namespace holvane::bridge {
namespace {

using nlohmann::json;
using testsupport::Reply;

constexpr const char* kDownloadRoute = "/api/rooms/{room}/files/{file}/download";
const std::string kBearer = std::string("Bearer ") + testsupport::ControlPlane::kUserToken;

class FileDownload : public testing::RoomFilesTest {
 protected:
  // Every later download of the file gets `body` from the service itself.
  void scriptBytes(const std::string& body) {
    serviceServer_.Script("GET", kDownloadRoute, Reply{200, {{"Content-Type", "text/plain"}}, body});
  }
  std::string savedPath(const json& line) { return line.value("result", json::object()).value("saved_path", ""); }
};

TEST_F(FileDownload, AJsonReplyIsARedirectFetchedWithoutTheBearer) {
  auto file = service_.AddFileWithContent(room_, "user-1", "notes.txt", "text/plain", "stored bytes");
  std::string key = service_.ContentOf(file.id)->storageKey;
  std::string dir = downloads();
  struct Case {
    std::string contentType;
    bool redirect;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", false},  // the type compared exactly: the bytes themselves
      {"text/plain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    std::string body = json{{"url", storage_.DownloadURL(key)}}.dump();
    serviceServer_.Script("GET", kDownloadRoute, Reply{200, {{"Content-Type", c.contentType}}, body});
    size_t storageBefore = storageServer_.Requests().size();
    json line = download(file.id, "notes.txt");
    std::string saved = savedPath(line);
    ASSERT_FALSE(saved.empty()) << line.dump();
    EXPECT_EQ(line["result"].size(), 1u);
    EXPECT_EQ(std::filesystem::path(saved).parent_path(), dir);
    EXPECT_EQ(contentOf(saved), c.redirect ? "stored bytes" : body);
    std::filesystem::remove(saved);

    auto asked = serviceServer_.RequestsTo("GET", "/api/rooms/" + room_ + "/files/" + file.id + "/download");
    EXPECT_EQ(asked.back().Header("Authorization"), kBearer);
    auto fetched = storageServer_.Requests();
    ASSERT_EQ(fetched.size(), storageBefore + (c.redirect ? 1 : 0));
    if (c.redirect) {
      EXPECT_FALSE(fetched.back().HasHeader("Authorization"));
    }
  }
}

TEST_F(FileDownload, TheServiceOwnBytesAndTheHomeWithoutDownloads) {
  service_.UseFileStorage(nullptr);
  auto file =
      service_.AddFileWithContent(room_, "user-1", "a.bin", "application/octet-stream", std::string("\0\1\2", 3));
  // No Downloads folder: the home itself.
  json line = download(file.id, "a.bin");
  EXPECT_EQ(savedPath(line), run_.Home() + "/a.bin") << line.dump();
  EXPECT_EQ(contentOf(savedPath(line)), std::string("\0\1\2", 3));
  EXPECT_TRUE(storageServer_.Requests().empty());
}

TEST_F(FileDownload, NamesTakenAreNeverOverwritten) {
  std::string dir = downloads();
  std::string twoHundred(200, 'n');
  std::string splitCut = "\xE2\x82\xAC" + std::string(174, 'a') + ".txt";  // the cut lands inside the euro sign
  struct Case {
    std::string name, fileID;
    std::vector<std::string> saved;  // the names of the first downloads; a further one fails
  };
  const Case cases[] = {
      {"report.pdf", "f1", {"report.pdf", "report-f1.pdf"}},
      {"archive.tar.gz", "f2", {"archive.tar.gz", "archive.tar-f2.gz"}},
      {"README", "f3", {"README", "README-f3"}},
      {" .. . ", "f4", {"holvane-f4", "holvane-f4-f4"}},
      {"..hidden", "f5", {"hidden", "hidden-f5"}},
      {"a/b\\c.txt", "f6", {"a_b_c.txt", "a_b_c-f6.txt"}},
      {"odd", "f/7?", {"odd", "odd-f7"}},
      {twoHundred, "f8", {std::string(180, 'n'), std::string(180, 'n') + "-f8"}},
      {splitCut, "f9", {std::string(174, 'a') + ".txt", std::string(174, 'a') + "-f9.txt"}},
      // A name and a file id that read other than they end (more names in
      // the table of SafeFilename).
      {"\u202Efdp.exe", "f\u202E11", {"fdp.exe", "fdp-f11.exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int n = 0;
    for (const auto& want : c.saved) {
      scriptBytes("copy " + std::to_string(++n));
      json line = download(c.fileID, c.name);
      EXPECT_EQ(savedPath(line), dir + "/" + want) << line.dump();
    }
    scriptBytes("copy " + std::to_string(++n));
    json third = download(c.fileID, c.name);
    // Error texts are cut to 240 bytes on the line.
    std::string refusal = "save file: create " + dir + "/" + c.saved[1] + ": file exists";
    EXPECT_EQ(third.dump(), json({{"id", "1"}, {"error", refusal.substr(0, kMaxErrorBytes)}}).dump());
    for (size_t i = 0; i < c.saved.size(); i++) {
      EXPECT_EQ(contentOf(dir + "/" + c.saved[i]), "copy " + std::to_string(i + 1));
    }
  }
  // Only the saved files: no temporary file is left.
  EXPECT_EQ(entries(dir).size(), 2 * std::size(cases));
  for (const auto& name : entries(dir)) EXPECT_FALSE(name.starts_with(".")) << name;
}

// A Downloads folder that cannot hold a hard link (exFAT, as on a USB disk
// or a shared partition): the same names as anywhere, never over a file
// that is there, and no temporary file left, also when a download fails.
TEST_F(FileDownload, AFolderWithoutHardLinksTakesEachNameOnce) {
  if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root, to mount an exFAT folder as the Downloads folder";
  std::string dir = run_.Home() + "/Downloads";
  auto folder = testsupport::ExfatFolder::Mount(dir);
  ASSERT_TRUE(folder) << folder.error().Text();
  {
    std::string probe = dir + "/probe";
    std::ofstream(probe) << "p";
    EXPECT_NE(::link(probe.c_str(), (dir + "/probe-link").c_str()), 0) << "the folder takes hard links";
    std::filesystem::remove(probe);
  }

  const std::string big(3 << 20, 'b');  // several writes of the stream
  for (const auto& [body, want] :
       std::vector<std::pair<std::string, std::string>>{{big, "x.pdf"}, {"second", "x-f1.pdf"}, {"third", ""}}) {
    scriptBytes(body);
    json line = download("f1", "x.pdf");
    if (want.empty()) {
      EXPECT_EQ(line.value("error", ""), "save file: create " + dir + "/x-f1.pdf: file exists") << line.dump();
    } else {
      EXPECT_EQ(savedPath(line), dir + "/" + want) << line.dump();
    }
  }
  // A body that breaks off leaves neither a claim nor a temporary file.
  Reply cut{200, {{"Content-Type", "text/plain"}}, std::string(100000, 'c')};
  cut.cutBodyAt = 5000;
  serviceServer_.Script("GET", kDownloadRoute, cut);
  EXPECT_TRUE(download("f2", "y.pdf").value("error", "").starts_with("save file: "));

  EXPECT_EQ(entries(dir), (std::vector<std::string>{"x-f1.pdf", "x.pdf"}));
  EXPECT_TRUE(contentOf(dir + "/x.pdf") == big) << "x.pdf is not the first body";
  EXPECT_EQ(contentOf(dir + "/x-f1.pdf"), "second");
}

TEST_F(FileDownload, EightAtOnceGiveTwoFilesAndSixCleanErrors) {
  std::string dir = downloads();
  scriptBytes(std::string(256 << 10, 'z'));
  // Each answer held a moment, so that all eight are on their way at once.
  serviceServer_.Delay("GET", kDownloadRoute, std::chrono::milliseconds(300));
  std::vector<std::string> lines;
  for (int i = 0; i < 8; i++) {
    lines.push_back(json{{"id", std::to_string(i)},
                         {"method", "files.download"},
                         {"params", {{"room_id", room_}, {"file_id", "f1"}, {"filename", "same.txt"}}}}
                        .dump());
  }
  std::set<std::string> saved;
  int refused = 0;
  for (const auto& text : testing::ServeAll(run_, lines)) {
    json line = json::parse(text);
    if (line.contains("result")) {
      saved.insert(line["result"]["saved_path"]);
    } else {
      EXPECT_EQ(line["error"], "save file: create " + dir + "/same-f1.txt: file exists");
      refused++;
    }
  }
  EXPECT_EQ(saved, (std::set<std::string>{dir + "/same.txt", dir + "/same-f1.txt"}));
  EXPECT_EQ(refused, 6);
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"same-f1.txt", "same.txt"}));
  for (const auto& path : saved) EXPECT_EQ(contentOf(path), std::string(256 << 10, 'z'));
}

TEST_F(FileDownload, FailuresLeaveNoFile) {
  std::string dir = downloads();
  auto file = service_.AddFileWithContent(room_, "user-1", "x.txt", "text/plain", "x");
  std::string key = service_.ContentOf(file.id)->storageKey;
  auto redirectTo = [&](const json& body) {
    return [this, body] { serviceServer_.Script("GET", kDownloadRoute, testsupport::JsonReply(body)); };
  };
  struct Case {
    std::string name;
    json params;
    std::function<void()> setUp;
    std::string error;
  };
  json room = room_, id = file.id;
  const Case cases[] = {
      {"no file id", {{"room_id", room}}, nullptr, "room_id and file_id required"},
      {"no room id", {{"file_id", id}}, nullptr, "room_id and file_id required"},
      {"an unknown file", {{"room_id", room}, {"file_id", "nope"}}, nullptr, "download failed (404)"},
      {"an empty url", {{"room_id", room}, {"file_id", id}}, redirectTo({{"url", ""}}), "download unavailable"},
      {"no url", {{"room_id", room}, {"file_id", id}}, redirectTo({{"href", "x"}}), "download unavailable"},
      {"a file:// url",
       {{"room_id", room}, {"file_id", id}},
       redirectTo({{"url", "file:///etc/passwd"}}),
       "download unavailable"},
      {"a refused storage url",
       {{"room_id", room}, {"file_id", id}},
       redirectTo({{"url", storage_.DownloadURL(key).substr(0, storage_.DownloadURL(key).find("sig=")) + "sig=wrong"}}),
       "download failed (403)"},
      {"a storage that is gone",
       {{"room_id", room}, {"file_id", id}},
       redirectTo({{"url", "https://127.0.0.1:1/x"}}),
       "download failed"},
      {"a body that breaks off",
       {{"room_id", room}, {"file_id", id}},
       [this] {
         Reply cut{200, {{"Content-Type", "text/plain"}}, std::string(100000, 'c')};
         cut.cutBodyAt = 5000;
         serviceServer_.Script("GET", kDownloadRoute, cut);
       },
       ""},  // "save file: " and curl's words, checked below
      {"a body over 512 MiB",
       {{"room_id", room}, {"file_id", id}},
       [this] {
         serviceServer_.Script("GET", kDownloadRoute, Reply::Stream({.size = 600ull << 20, .piece = 64 << 10}));
       },
       "save file: file exceeds 512 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setUp) c.setUp();
    json params = c.params;
    params["filename"] = "x.txt";
    json line = once("files.download", params);
    EXPECT_FALSE(line.contains("result")) << line.dump();
    if (c.error.empty()) {
      EXPECT_TRUE(line.value("error", "").starts_with("save file: ")) << line.dump();
    } else {
      EXPECT_EQ(line.value("error", ""), c.error);
    }
    EXPECT_TRUE(entries(dir).empty());
    serviceServer_.ClearScript("GET", kDownloadRoute);
  }

  // Without an access token nothing is asked.
  run_.Store().Delete(kCredentialService, kAccessTokenAccount);
  size_t service = serviceServer_.Requests().size();
  EXPECT_EQ(download(file.id, "x.txt")["error"], "not authenticated");
  EXPECT_EQ(serviceServer_.Requests().size(), service);
}

TEST(SafeFilename, DropsWhatHidesOrMisleadsAndKeepsTheEndOfALongName) {
  // The bidirectional controls, C1 (U+0080, U+009F) and DEL.
  const std::string controls =
      "\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069"
      "\xC2\x80\xC2\x9F\x7F";
  struct Case {
    std::string name, saved;
  };
  const Case cases[] = {
      {" \tname.txt\n", "name.txt"},
      {std::string("a\0b", 3), "ab"},
      {"...", ""},
      // A cut through a 4-byte character drops what is left of it.
      {"\xF0\x9F\x98\x80" + std::string(178, 'b'), std::string(178, 'b')},
      // The cut lands on a dot, or on a blank before one: no hidden file.
      {"aaaa." + std::string(179, 'b'), std::string(179, 'b')},
      {"a. ." + std::string(178, 'b'), std::string(178, 'b')},
      // Names that read other than they end, or carry a terminal's controls.
      {"\u202Efdp.exe", "fdp.exe"},
      {"bell\n\x1b[31m\a.txt", "bell[31m.txt"},
      {controls + "bidi.txt", "bidi.txt"},
      // A control gone uncovers a blank and a dot.
      {"\x1b .profile", "profile"},
      {"\a\x1b", ""},
      // What is neither stays: a blank inside, another script, U+202F.
      {"地图 v2\u202F.png", "地图 v2\u202F.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeFilename(c.name), c.saved) << json(c.name).dump();
  }
  EXPECT_EQ(safeFilename("x\xF0\x9F\x98\x80" + std::string(176, 'b')).size(), 180u);
}

}  // namespace
}  // namespace holvane::bridge
