// The stand-in service API's room files: the list, uploads into its own
// storage or through the file storage's addresses, and downloads.
#include <algorithm>

#include "base/encoding.h"
#include "base/json_record.h"
#include "base/url.h"
#include "testsupport/json_replies.h"
#include "testsupport/service_api.h"
#include "testsupport/sha256.h"

namespace holvane::testsupport {

using jsonrecord::RecordRef;

// The JSON keys of a file record, used wherever a File is encoded: the file list and the reply to
// a finished upload. The hash and storage key live in Content, not File, so they stay out of both.
template <typename S, typename V>
requires RecordRef<S, ServiceAPI::File>
void Members(S& r, V& v) {
  v("id", r.id);
  v("room_id", r.roomId);
  v("filename", r.filename);
  v("mime_type", r.mimeType);
  v("size_bytes", r.sizeBytes);
  v("uploader_id", r.uploaderId);
  v("created_at", r.createdAt);
}

namespace {

using nlohmann::ordered_json;

// What the start reply names as the service's own storage, and as the file
// storage behind absolute addresses.
constexpr const char* kOwnStorage = "r2";
constexpr const char* kFileStorage = "storage";

// A path on the service itself, without scheme or host. Both ids are encoded but `tail` is
// appended as it stands, so it must bring its own slash: room "7", "file-3" and "/content" give
// /api/rooms/7/files/file-3/content.
std::string roomFilePath(const std::string& roomId, const std::string& fileId, const char* tail) {
  return "/api/rooms/" + PercentEncode(roomId) + "/files/" + PercentEncode(fileId) + tail;
}

}  // namespace

ServiceAPI::File ServiceAPI::AddFile(const std::string& roomId, const std::string& uploaderId,
                                     const std::string& filename, const std::string& mimeType, int64_t sizeBytes) {
  std::lock_guard lk(mu_);
  // beginUpload draws from the same counter, so ids are unique over all rooms and over finished
  // and pending uploads. uploads_ and contents_ rely on this, being keyed by file id alone.
  File f{"file-" + std::to_string(nextFile_++), roomId, filename, mimeType, sizeBytes, uploaderId, UnixNow()};
  // Only the listing is made here. Without an entry in contents_ the file shows up in listFiles
  // but downloadFile answers 404.
  files_[roomId].push_back(f);
  return f;
}

ServiceAPI::File ServiceAPI::AddFileWithContent(const std::string& roomId, const std::string& uploaderId,
                                                const std::string& filename, const std::string& mimeType,
                                                std::string content) {
  // AddFile takes mu_ itself and the mutex is not recursive, so the lock here comes only after it
  // returns. In between, the file is listed but has no content yet.
  File f = AddFile(roomId, uploaderId, filename, mimeType, static_cast<int64_t>(content.size()));
  // Size and hash are taken before `content` is moved away below.
  Content c{content.size(), Sha256Hex(content), std::nullopt, ""};
  std::lock_guard lk(mu_);
  if (storage_ != nullptr) {
    c.storageKey = "rooms/" + roomId + "/" + f.id;
    storage_->Put(c.storageKey, std::move(content), mimeType);
  } else {
    c.bytes = std::move(content);
  }
  contents_[f.id] = std::move(c);
  return f;
}

ServiceAPI::File ServiceAPI::AddGeneratedFile(const std::string& roomId, const std::string& uploaderId,
                                              const std::string& filename, const std::string& mimeType, uint64_t size) {
  File f = AddFile(roomId, uploaderId, filename, mimeType, static_cast<int64_t>(size));
  // `generated` stays true even when the object goes to the file storage; downloadFile looks at
  // storageKey first, so the flag matters only without a key.
  Content c{size, GeneratedSHA256(size), std::nullopt, "", true};
  std::lock_guard lk(mu_);
  if (storage_ != nullptr) {
    c.storageKey = "rooms/" + roomId + "/" + f.id;
    storage_->PutGenerated(c.storageKey, size, mimeType);
  }
  contents_[f.id] = std::move(c);
  return f;
}

// Uploads already begun keep the destination they were given. Recorded keys are looked up in
// whichever storage is set when the request comes: after a switch to null, completing such an
// upload answers 409 and downloading such a file 404.
void ServiceAPI::UseFileStorage(FileStorage* storage) {
  std::lock_guard lk(mu_);
  storage_ = storage;
}

std::optional<ServiceAPI::Content> ServiceAPI::ContentOf(const std::string& fileId) const {
  std::lock_guard lk(mu_);
  auto it = contents_.find(fileId);
  if (it == contents_.end()) return std::nullopt;
  return it->second;
}

// An upload of another room gives null just like an unknown id. The pointer is good only until
// finish erases the entry.
ServiceAPI::Upload* ServiceAPI::findUpload(const std::string& roomId, const std::string& fileId) {
  auto it = uploads_.find(fileId);
  return it == uploads_.end() || it->second.file.roomId != roomId ? nullptr : &it->second;
}

ordered_json ServiceAPI::finish(const std::string& fileId, Content content) {
  // Copied before the erase, because callers pass the id held inside the very entry being erased:
  // after that line `fileId` may dangle, and only `f` is used. The upload must exist, or at()
  // throws.
  File f = uploads_.at(fileId).file;
  uploads_.erase(fileId);
  files_[f.roomId].push_back(f);
  contents_[f.id] = std::move(content);
  return {{"file", jsonrecord::Encode(f)}};
}

Reply ServiceAPI::listFiles(const Call& c) {
  std::lock_guard lk(mu_);
  std::string roomId = PathParam(c.req, "room");
  if (auto refused = refuseRoom(c.user, roomId, /*manage=*/false)) return *refused;
  ordered_json files = ordered_json::array();
  // Files appear in the order they were finished or added, not begun. The index creates an empty
  // list for a room without files, which is why refuseRoom has to turn away unknown rooms first.
  for (const auto& f : files_[roomId]) files.push_back(jsonrecord::Encode(f));
  return JsonReply({{"files", files}});
}

Reply ServiceAPI::beginUpload(const Call& c) {
  std::string filename = TextMember(c.body, "filename");
  std::string mimeType = TextMember(c.body, "mime_type");
  auto size = c.body.find("size_bytes");
  if (filename.empty()) return JsonError(400, "filename is required");
  // Zero is accepted, while 5.0 is refused as not an integer. A number from 2^63 up turns negative
  // in the conversion to int64_t and is refused too.
  if (size == c.body.end() || !size->is_number_integer() || size->get<int64_t>() < 0) {
    return JsonError(400, "invalid size_bytes");
  }
  std::lock_guard lk(mu_);
  std::string roomId = PathParam(c.req, "room");
  if (auto refused = refuseRoom(c.user, roomId, /*manage=*/false)) return *refused;
  File f{"file-" + std::to_string(nextFile_++),
         roomId,
         filename,
         mimeType.empty() ? "application/octet-stream" : mimeType,
         size->get<int64_t>(),
         c.user,
         UnixNow()};
  // Held in uploads_ only, so the file is neither listed nor downloadable until finish moves it.
  Upload u{f, "", ""};
  ordered_json reply = {{"id", f.id}};
  if (storage_ == nullptr) {
    reply["storage_location"] = kOwnStorage;
    reply["upload_url"] = roomFilePath(roomId, f.id, "/content");
    reply["complete_url"] = "";
    reply["upload_token"] = "";
  } else {
    u.storageKey = "rooms/" + roomId + "/" + f.id;
    u.token = HexEncode(RandomBytes(12));
    reply["storage_location"] = kFileStorage;
    reply["upload_url"] = storage_->UploadURL(u.storageKey);
    reply["complete_url"] = roomFilePath(roomId, f.id, "/complete");
    reply["upload_token"] = u.token;
  }
  uploads_[f.id] = std::move(u);
  return JsonReply(reply, 201);
}

Reply ServiceAPI::putContent(const Call& c) {
  std::lock_guard lk(mu_);
  std::string roomId = PathParam(c.req, "room");
  if (auto refused = refuseRoom(c.user, roomId, /*manage=*/false)) return *refused;
  Upload* u = findUpload(roomId, PathParam(c.req, "file"));
  // An upload bound for the file storage has a key and can't be finished by sending its bytes
  // here; completeUpload makes the opposite check.
  if (u == nullptr || !u->storageKey.empty()) return JsonError(404, "upload not found");
  // A wrong size leaves the upload pending, so the client can send the bytes again to the same
  // address.
  if (c.req.bodySize != static_cast<uint64_t>(u->file.sizeBytes)) return JsonError(400, "size does not match");
  Content content{c.req.bodySize, c.req.bodySHA256, std::nullopt, ""};
  // A body that was not kept still finishes the upload with its size and hash; downloading it then
  // answers 410.
  if (c.req.bodyKept) content.bytes = c.req.body;
  return JsonReply(finish(u->file.id, std::move(content)));
}

Reply ServiceAPI::completeUpload(const Call& c) {
  std::lock_guard lk(mu_);
  std::string roomId = PathParam(c.req, "room");
  if (auto refused = refuseRoom(c.user, roomId, /*manage=*/false)) return *refused;
  Upload* u = findUpload(roomId, PathParam(c.req, "file"));
  if (u == nullptr || u->storageKey.empty()) return JsonError(404, "upload not found");
  if (TextMember(c.body, "upload_token") != u->token) return JsonError(403, "invalid upload token");
  auto stored = storage_ == nullptr ? std::nullopt : storage_->Get(u->storageKey);
  // The storage's own record decides, not the client's word: with 10 bytes announced and 7 stored
  // the answer is 409, and the upload stays pending for another try.
  if (!stored || stored->size != static_cast<uint64_t>(u->file.sizeBytes)) {
    return JsonError(409, "upload is not complete");
  }
  return JsonReply(finish(u->file.id, Content{stored->size, stored->sha256, std::nullopt, u->storageKey}));
}

Reply ServiceAPI::downloadFile(const Call& c) {
  std::lock_guard lk(mu_);
  std::string roomId = PathParam(c.req, "room");
  if (auto refused = refuseRoom(c.user, roomId, /*manage=*/false)) return *refused;
  std::string fileId = PathParam(c.req, "file");
  const auto& files = files_[roomId];
  // contents_ knows nothing of rooms, so this search is what ties the file to the room whose
  // membership was just checked.
  auto f = std::find_if(files.begin(), files.end(), [&](const File& x) { return x.id == fileId; });
  auto content = contents_.find(fileId);
  if (f == files.end() || content == contents_.end()) return JsonError(404, "file not found");
  const Content& stored = content->second;
  if (!stored.storageKey.empty()) {
    if (storage_ == nullptr) return JsonError(404, "file not found");
    return JsonReply({{"url", storage_->DownloadURL(stored.storageKey)}});
  }
  if (stored.generated) return Reply::Stream({.size = stored.size}, f->mimeType);
  if (!stored.bytes) return JsonError(410, "file too large to keep");
  return Reply{200, {{"Content-Type", f->mimeType}}, *stored.bytes};
}

}  // namespace holvane::testsupport
