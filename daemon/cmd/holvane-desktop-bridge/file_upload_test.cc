// files.upload through the program: where the bytes go with and without
// the bearer, what the start call says, and every way it is refused before
// or while the bytes go out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "holvane-desktop-bridge/files_testing.h"
#include "testsupport/sha256.h"

namespace holvane::bridge {
namespace {

using nlohmann::json;
using testsupport::GeneratedBytes;
using testsupport::Reply;
using testsupport::Sha256Hex;

// The route pattern, for scripting, delaying and clearing replies. Recorded requests are looked up
// by the concrete path that startPath() builds.
constexpr const char* kStartRoute = "/api/rooms/{room}/files";

class FileUpload : public testing::RoomFilesTest {
 protected:
  // The start reply a test scripts in place of the service's.
  void scriptStart(const json& reply) { serviceServer_.Script("POST", kStartRoute, Reply::Json(201, reply.dump())); }
  std::string startPath() const { return "/api/rooms/" + room_ + "/files"; }
};

// Uploads one file twice, first with the service's own storage and then with the absolute one, and
// follows it from the start call through the PUT to the stored content. Own storage must see the
// bearer and no finishing call. The absolute storage must see no bearer, and the service must then
// get exactly one finishing call.
TEST_F(FileUpload, OwnStorageTakesTheBearerAndAbsoluteStorageNever) {
  // 3 MiB and 11 bytes, 3145739 in all: the odd tail shows in the length and the hash if only
  // whole blocks are sent.
  std::string content = GeneratedBytes(0, (3 << 20) + 11);
  // The upper-case extension must still give application/pdf, while the name keeps its case.
  std::string path = localFile("report.PDF", content);
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "r2" : "absolute");
    service_.UseFileStorage(own ? nullptr : &storage_);
    // The servers keep their requests over both rounds, so each round counts from where it began.
    size_t storageBefore = storageServer_.Requests().size();
    size_t startsBefore = serviceServer_.RequestsTo("POST", startPath()).size();

    json line = upload(path);
    ASSERT_TRUE(line.contains("result")) << line.dump();
    std::string id = line["result"]["file_id"];
    // Comparing the whole dump also catches a field too many, which checks of single fields would
    // miss.
    EXPECT_EQ(line["result"].dump(),
              json({{"file_id", id}, {"filename", "report.PDF"}, {"size_bytes", content.size()}}).dump());

    auto starts = serviceServer_.RequestsTo("POST", startPath());
    ASSERT_EQ(starts.size(), startsBefore + 1);
    // The raw body is compared, so the order of the keys and the size as a bare number count too.
    EXPECT_EQ(starts.back().body, R"({"filename":"report.PDF","mime_type":"application/pdf","size_bytes":)" +
                                      std::to_string(content.size()) + "}");
    EXPECT_EQ(starts.back().Header("Authorization"), std::string("Bearer ") + testsupport::ControlPlane::kUserToken);

    std::string filePath = "/api/rooms/" + room_ + "/files/" + id;
    auto complete = serviceServer_.RequestsTo("POST", filePath + "/complete");
    std::vector<testsupport::Request> puts =
        own ? serviceServer_.RequestsTo("PUT", filePath + "/content") : storageServer_.Requests();
    if (own) {
      EXPECT_EQ(storageServer_.Requests().size(), storageBefore);  // the storage heard nothing
      EXPECT_TRUE(complete.empty());
    } else {
      // Leaves only this round's requests, since storageServer_.Requests() returns everything
      // since the test began.
      puts.erase(puts.begin(), puts.begin() + static_cast<ptrdiff_t>(storageBefore));
      ASSERT_EQ(complete.size(), 1u);
      auto token = json::parse(complete[0].body);
      // The upload token is the only field of the finishing body.
      EXPECT_EQ(token.size(), 1u);
      EXPECT_FALSE(token.value("upload_token", "").empty());
    }
    ASSERT_EQ(puts.size(), 1u);
    const auto& put = puts[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.HasHeader("Authorization"), own);
    EXPECT_EQ(put.Header("Content-Type"), "application/pdf");
    EXPECT_EQ(put.Header("Content-Length"), std::to_string(content.size()));
    // With an Expect header the client could hold the body back for an interim reply, which a
    // storage need not send.
    EXPECT_FALSE(put.HasHeader("Expect"));
    EXPECT_EQ(put.bodySHA256, Sha256Hex(content));

    auto stored = service_.ContentOf(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->sha256, Sha256Hex(content));
    // A storage key exists exactly when the bytes went to the separate storage.
    EXPECT_EQ(stored->storageKey.empty(), own);
  }
  auto files = once("files.list", {{"room_id", room_}})["result"]["files"];
  EXPECT_EQ(files.size(), 2u);
}

// The service gets the file's real name, while the result carries what safeFilename makes of it:
// ".profile" goes out whole and comes back as "profile".
TEST_F(FileUpload, TheStartSendsTheNameAsItIsAndTheResultItsSafeForm) {
  struct Case {
    std::string name, mime, result;
  };
  const Case cases[] = {
      {".profile", "application/octet-stream", "profile"},
      {"Notes.TXT", "text/plain", "Notes.TXT"},
      {"no extension", "application/octet-stream", "no extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json line = upload(localFile(c.name, "x"));
    EXPECT_EQ(line["result"]["filename"], c.result) << line.dump();
    // Requests pile up over the cases, so the last one is this case's start.
    auto start = json::parse(serviceServer_.RequestsTo("POST", startPath()).back().body);
    EXPECT_EQ(start["filename"], c.name);
    EXPECT_EQ(start["mime_type"], c.mime);
    EXPECT_EQ(start["size_bytes"], 1);
  }
}

// Each case runs its setUp, makes one upload and compares the whole response and the number of
// requests each server got. Those counts show how far the upload went: 0 and 0 is a refusal before
// the start call, 1 and 0 one after its reply but before any byte reached the storage.
TEST_F(FileUpload, RefusalsBeforeAndWhileTheBytesGoOut) {
  std::string file = localFile("a.txt", "payload");
  std::string victim = localFile("victim.txt", "original");
  std::string folder = local_.Join("folder");
  std::filesystem::create_directories(folder);

  struct Case {
    std::string name;
    json params;
    std::function<void()> setUp;
    std::string error;
    size_t serviceCalls;  // requests the service got
    size_t storageCalls;  // requests the storage got
  };
  json room = room_;
  const Case cases[] = {
      {"no path", {{"room_id", room}}, nullptr, "room_id and path required", 0, 0},
      {"no room", {{"path", file}}, nullptr, "room_id and path required", 0, 0},
      {"a folder", {{"room_id", room}, {"path", folder}}, nullptr, "file not found", 0, 0},
      {"a missing file", {{"room_id", room}, {"path", file + ".gone"}}, nullptr, "file not found", 0, 0},
      {"a device", {{"room_id", room}, {"path", "/dev/zero"}}, nullptr, "file not found", 0, 0},
      {"an unknown room", {{"room_id", "room-x"}, {"path", file}}, nullptr, "room not found", 1, 0},
      {"no id in the start reply",
       {{"room_id", room}, {"path", file}},
       [&] {
         // The address would pass, so the missing id alone causes the refusal.
         scriptStart({{"storage_location", "r2"}, {"upload_url", "/x"}});
       },
       "upload could not be started",
       1,
       0},
      {"a start reply that is not JSON",
       {{"room_id", room}, {"path", file}},
       [&] { serviceServer_.Script("POST", kStartRoute, Reply::Html(201, "<p>ok</p>")); },
       "upload could not be started",
       1,
       0},
      {"a file:// storage address",
       {{"room_id", room}, {"path", file}},
       [&] {
         scriptStart({{"id", "f1"}, {"storage_location", "storage"}, {"upload_url", "file://" + victim}});
       },
       "upload could not be started",
       1,
       0},
      {"an own-storage path that moves the host",
       {{"room_id", room}, {"path", file}},
       [&] {
         scriptStart({{"id", "f1"}, {"storage_location", "r2"}, {"upload_url", "@127.0.0.2/x"}});
       },
       "upload could not be started",
       1,
       0},
      {"an own-storage path that names a host",
       {{"room_id", room}, {"path", file}},
       [&] {
         // Joined as text, this would extend the service's authority by ".evil".
         scriptStart({{"id", "f1"}, {"storage_location", "r2"}, {"upload_url", ".evil/x"}});
       },
       "upload could not be started",
       1,
       0},
      {"a finishing path of another host",
       {{"room_id", room}, {"path", file}},
       [&] {
         // The upload address is good and only the finishing path is bad. No storage request may
         // follow, because uploadFile checks both addresses before the PUT.
         scriptStart({{"id", "f1"},
                      {"storage_location", "storage"},
                      {"upload_url", storage_.UploadURL("k")},
                      {"complete_url", "//other/x"}});
       },
       "upload could not be started",
       1,
       0},
      {"the storage refuses",
       {{"room_id", room}, {"path", file}},
       [&] {
         // The start runs unscripted and the PUT gets the 403. The one service request shows that
         // no finishing call follows a refused PUT.
         storageServer_.Script("PUT", "/objects/{key}", testsupport::JsonReply({{"error", "denied"}}, 403));
       },
       "upload failed (403)",
       1,
       1},
      {"the storage is gone",
       {{"room_id", room}, {"path", file}},
       [&] {
         // An https address passes the check, but nothing is expected to listen on port 1, so
         // there is no status to put in the error.
         scriptStart({{"id", "f1"}, {"storage_location", "storage"}, {"upload_url", "https://127.0.0.1:1/objects/k"}});
       },
       "upload failed",
       1,
       0},
      {"the finishing call fails",
       {{"room_id", room}, {"path", file}},
       [&] {
         // The bytes have arrived by now: one start and one finishing call at the service, one PUT
         // at the storage. The service's own error text follows the prefix.
         serviceServer_.Script("POST", "/api/rooms/{room}/files/{file}/complete",
                               testsupport::JsonReply({{"error", "storage is unhappy"}}, 500));
       },
       "finalize upload: storage is unhappy",
       2,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setUp) c.setUp();
    // Counted after setUp, so the differences below belong to this one upload.
    size_t service = serviceServer_.Requests().size(), storage = storageServer_.Requests().size();
    json line = once("files.upload", c.params);
    EXPECT_EQ(line.dump(), json({{"id", "1"}, {"error", c.error}}).dump());
    EXPECT_EQ(serviceServer_.Requests().size() - service, c.serviceCalls);
    EXPECT_EQ(storageServer_.Requests().size() - storage, c.storageCalls);
    // A script left in place would answer the next case's calls.
    serviceServer_.ClearScript("POST", kStartRoute);
    serviceServer_.ClearScript("POST", "/api/rooms/{room}/files/{file}/complete");
    storageServer_.ClearScript("PUT", "/objects/{key}");
  }
  EXPECT_EQ(contentOf(victim), "original");

  // Without an access token nothing is traded or sent.
  run_.Store().Delete(kCredentialService, kAccessTokenAccount);
  size_t control = controlServer_.Requests().size(), service = serviceServer_.Requests().size();
  EXPECT_EQ(upload(file)["error"], "not authenticated");
  EXPECT_EQ(controlServer_.Requests().size(), control);
  EXPECT_EQ(serviceServer_.Requests().size(), service);
}

TEST_F(FileUpload, AFileThatShrinksAfterItsSizeWasTakenFails) {
  std::string content = GeneratedBytes(0, 1 << 20);
  std::string path = localFile("shrinking.bin", content);
  // The start is held back, so the file shrinks between the size the
  // bridge took and the bytes it sends.
  serviceServer_.Delay("POST", kStartRoute, std::chrono::milliseconds(1500));
  // A running bridge instead of once(), which returns only with the response, too late to change
  // the file in between.
  auto p = run_.Serve();
  ASSERT_TRUE(p->Write(
      json{{"id", "1"}, {"method", "files.upload"}, {"params", {{"room_id", room_}, {"path", path}}}}.dump() + "\n"));
  // uploadFile takes the size before its start call, so once that call has arrived the full 1 MiB
  // is fixed. Truncating earlier would merely upload a smaller file.
  ASSERT_TRUE(serviceServer_.WaitForRequests(1));
  // The PUT now promises 1048576 bytes and finds 1000. This must happen within the 1.5 seconds
  // that the start reply is held back.
  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  ASSERT_TRUE(p->WaitForLines(1));
  EXPECT_EQ(p->StdoutLines()[0], R"({"id":"1","error":"upload failed"})");
  p->CloseStdin();
  p->Wait();
  // The storage never got a whole object, and nothing was finished.
  for (const auto& r : storageServer_.Requests()) EXPECT_NE(r.bodySize, content.size());
  // A finishing call would declare a broken object complete.
  for (const auto& r : serviceServer_.Requests()) EXPECT_FALSE(r.path.ends_with("/complete")) << r.path;
  EXPECT_EQ(once("files.list", {{"room_id", room_}})["result"]["files"].size(), 0u);
}

}  // namespace
}  // namespace holvane::bridge
