// files.upload: the start call, the bytes, and the finishing call.
#include <sys/stat.h>

#include <filesystem>

#include "holvane-desktop-bridge/api.h"
#include "holvane-desktop-bridge/files.h"
#include "holvane-desktop-bridge/mime_types.h"
#include "holvane-desktop-bridge/tokens.h"
#include "httpclient/client.h"

namespace holvane::bridge {

const Error kErrRoomAndPathRequired = Error::Named("room_id and path required");
const Error kErrFileNotFound = Error::Named("file not found");
const Error kErrUploadNotStarted = Error::Named("upload could not be started");
const Error kErrUploadFailed = Error::Named("upload failed");

namespace {

// The start reply's "storage_location" for the service API's own storage,
// addressed by paths on the service URL.
constexpr std::string_view kOwnStorage = "r2";

// What the start reply says.
struct StartReply {
  std::string id, storageLocation, uploadURL, completeURL, uploadToken;
};

Result<StartReply> decodeStart(const std::string& body) {
  auto texts = replyTexts(body, {"id", "storage_location", "upload_url", "complete_url", "upload_token"});
  if (!texts || (*texts)[0].empty()) return Fail(kErrUploadNotStarted);
  const auto& t = *texts;
  return StartReply{t[0], t[1], t[2], t[3], t[4]};
}

// A path that the reply names on the service URL, where the bytes or the
// finishing call go with the account's bearer: it must stay a path there.
// Joined by text, "@other/x" or ".other/x" would move the host, and
// "//other/x" reads as an address of another host to many a server, so
// the path must begin with exactly one "/" and the joined URL reach the
// service URL's own scheme, host and port.
Result<std::string> serviceAddress(const Bridge& b, const std::string& path) {
  if (!path.starts_with("/") || path.starts_with("//") || path.starts_with("/\\")) return Fail(kErrUploadNotStarted);
  std::string url = std::string(trimBaseURL(b.serviceURL)) + path;
  auto origin = httpclient::RequestOrigin(url);
  auto service = httpclient::RequestOrigin(b.serviceURL);
  if (!origin || !service || *origin != *service) return Fail(kErrUploadNotStarted);
  return url;
}

// An absolute storage address: http or https only, so that a reply
// cannot point the PUT at a local file.
Result<std::string> storageAddress(const std::string& url) {
  auto origin = httpclient::RequestOrigin(url);
  if (!origin || !(origin->starts_with("https://") || origin->starts_with("http://"))) {
    return Fail(kErrUploadNotStarted);
  }
  return url;
}

}  // namespace

Result<void> putFile(Bridge& b, const std::string& url, std::string_view token, const std::string& path,
                     uint64_t size) {
  auto body = httpclient::FileBody(path, size);
  if (!body) return Fail(kErrFileNotFound);

  auto [ctx, cancel] = WithTimeout(Context::Background(), kUploadTimeout);
  CancelOnExit cancelOnExit(cancel);

  auto req = httpclient::NewRequest("PUT", url, *body);
  if (!req) return Fail(req.error());
  req->headers.Set("Content-Type", detectMIME(path));
  if (!token.empty()) req->headers.Set("Authorization", "Bearer " + std::string(token));

  // The reply's body is not read.
  auto reply = b.fileHTTP.Do(ctx, *req, 0);
  int status = reply ? reply->status : 0;
  if (!reply) {
    // A refusal that came while the bytes were still going out is still
    // the server's refusal.
    const auto* answered = reply.error().As<httpclient::FailedAfterHeader>();
    if (answered == nullptr || (answered->status >= 200 && answered->status <= 299)) return Fail(kErrUploadFailed);
    status = answered->status;
  }
  if (status < 200 || status > 299) return Failf("upload failed ({})", status);
  return Ok();
}

Result<Value> uploadFile(Bridge& b, std::string_view roomID, std::string_view path) {
  if (roomID.empty() || path.empty()) return Fail(kErrRoomAndPathRequired);
  auto tok = token(b);
  if (!tok) return Fail(kErrNotAuthenticated);

  // Only a regular file: a folder has no bytes, and a device or a pipe
  // has no size and may never end.
  std::string localPath(path);
  struct stat st;
  if (::stat(localPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kErrFileNotFound);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string filename = std::filesystem::path(localPath).filename().string();

  auto room = idSegment(roomID);
  if (!room) return Fail(room.error());
  nlohmann::json start = {{"filename", filename}, {"mime_type", detectMIME(localPath)}, {"size_bytes", size}};
  auto startReply = api(b, "POST", b.serviceURL, "/api/rooms/" + *room + "/files", *tok, start);
  if (!startReply) return Fail(startReply.error());
  auto started = decodeStart(*startReply);
  if (!started) return Fail(started.error());

  if (started->storageLocation == kOwnStorage) {
    auto url = serviceAddress(b, started->uploadURL);
    if (!url) return Fail(url.error());
    if (auto put = putFile(b, *url, *tok, localPath, size); !put) return Fail(put.error());
  } else {
    // Every address is checked before the first byte goes out.
    auto url = storageAddress(started->uploadURL);
    if (!url) return Fail(url.error());
    if (!started->completeURL.empty()) {
      if (auto complete = serviceAddress(b, started->completeURL); !complete) return Fail(complete.error());
    }
    if (auto put = putFile(b, *url, "", localPath, size); !put) return Fail(put.error());
    if (!started->completeURL.empty()) {
      auto done = api(b, "POST", b.serviceURL, started->completeURL, *tok,
                      nlohmann::json{{"upload_token", started->uploadToken}});
      if (!done) return Fail("finalize upload", done.error());
    }
  }

  return SortedObject({{"file_id", started->id}, {"filename", safeFilename(filename)}, {"size_bytes", size}});
}

}  // namespace holvane::bridge
