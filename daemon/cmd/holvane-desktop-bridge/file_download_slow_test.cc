// A download's one time limit, which covers the request and its whole
// body, at its real length: a body still trickling in when it ends, and a
// reply whose header never comes. Both run at once, about a minute.
#include <gtest/gtest.h>

#include "holvane-desktop-bridge/files.h"
#include "holvane-desktop-bridge/files_testing.h"

namespace holvane::bridge {
namespace {

using nlohmann::json;
using testsupport::Reply;

class FileDownloadTimeLimit : public testing::RoomFilesTest {};

TEST_F(FileDownloadTimeLimit, ABodyStillArrivingAndAHeaderThatNeverComes) {
  std::string dir = downloads();
  serviceServer_.Handle("GET", "/api/rooms/{room}/files/{file}/download", [](const testsupport::Request& req) {
    if (req.params.at("file") == "trickle") {
      // 4 KiB every 200 ms: 64 MiB would take most of an hour.
      return Reply::Stream({.size = 64ull << 20, .piece = 4 << 10, .pause = std::chrono::milliseconds(200)});
    }
    Reply late{200, {{"Content-Type", "text/plain"}}, "too late"};
    late.delay = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout) + std::chrono::seconds(30);
    return late;
  });
  std::vector<std::string> lines;
  for (const char* file : {"trickle", "silent"}) {
    lines.push_back(json{{"id", file},
                         {"method", "files.download"},
                         {"params", {{"room_id", room_}, {"file_id", file}, {"filename", std::string(file) + ".bin"}}}}
                        .dump());
  }
  auto started = std::chrono::steady_clock::now();
  auto p = run_.Serve();
  for (const auto& line : lines) ASSERT_TRUE(p->Write(line + "\n"));
  p->CloseStdin();
  ASSERT_EQ(p->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(2 * kDownloadTimeout)), 0);
  std::map<std::string, std::string> errors;
  for (const auto& text : p->StdoutLines()) {
    json line = json::parse(text);
    EXPECT_FALSE(line.contains("result")) << text;
    errors[line.value("id", "")] = line.value("error", "");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, kDownloadTimeout);
  EXPECT_TRUE(errors["trickle"].starts_with("save file: ")) << errors["trickle"];
  EXPECT_EQ(errors["silent"], "download failed");
  // Neither a saved file nor the temporary one is left.
  EXPECT_TRUE(entries(dir).empty());
}

}  // namespace
}  // namespace holvane::bridge
