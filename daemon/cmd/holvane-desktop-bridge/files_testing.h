// The fixture of the room-file tests: the real program against the
// stand-in control plane, service API and file storage (each its own HTTPS
// server with the test CA), a signed-in user with a room, and a private
// home with or without a Downloads folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/private_file.h"
#include "holvane-desktop-bridge/testing.h"
#include "holvane-desktop-bridge/tokens.h"
#include "testsupport/control_plane.h"
#include "testsupport/file_storage.h"
#include "testsupport/http_server.h"
#include "testsupport/json_replies.h"
#include "testsupport/service_api.h"
#include "testsupport/temp_dir.h"

namespace holvane::bridge::testing {

class RoomFilesTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  static constexpr std::chrono::minutes kTransferTimeout{5};

  static void SetUpTestSuite() { PrepareProcess(); }

  void SetUp() override {
    run_.Put(kAccessTokenAccount, testsupport::ControlPlane::kUserToken);
    auto lobby = service_.AddLobby(testsupport::ControlPlane::kUserID, "Crew");
    room_ = service_.AddRoom(lobby.id, "general", "text").id;
    service_.UseFileStorage(&storage_);
  }

  // One request through -once: the response line as JSON. Transfers of
  // hundreds of MiB through TLS in the sanitizer build take minutes on a
  // busy machine, so the program is given longer than a plain call.
  json once(const std::string& method, const json& params) {
    std::string line = run_.Once(json{{"id", "1"}, {"method", method}, {"params", params}}.dump(), kTransferTimeout);
    auto v = ParseJson(line);
    EXPECT_TRUE(v) << line;
    return v ? *v : json::object();
  }
  json upload(const std::string& path) { return once("files.upload", {{"room_id", room_}, {"path", path}}); }
  json download(const std::string& fileID, const std::string& name) {
    return once("files.download", {{"room_id", room_}, {"file_id", fileID}, {"filename", name}});
  }

  // The home's Downloads folder, made on first use.
  std::string downloads() const {
    std::string dir = run_.Home() + "/Downloads";
    std::filesystem::create_directories(dir);
    return dir;
  }
  // The names in `dir`, hidden ones included, sorted.
  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string contentOf(const std::string& path) { return ReadWholeFile(path).value_or("<unreadable>"); }

  // A local file to upload.
  std::string localFile(const std::string& name, const std::string& content) const {
    std::string path = local_.Join(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  testsupport::HttpServer controlServer_, serviceServer_, storageServer_;
  testsupport::ControlPlane control_{controlServer_};
  testsupport::ServiceAPI service_{serviceServer_, control_};
  testsupport::FileStorage storage_{storageServer_};
  BridgeRun run_{control_.URL(), service_.URL()};
  testsupport::TempDir local_{"hvlocal"};
  std::string room_;
};

}  // namespace holvane::bridge::testing
