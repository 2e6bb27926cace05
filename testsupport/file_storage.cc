/*
 * Keeps objects in memory and serves them through an HttpServer under signed URLs. Uploads and
 * downloads pass the same signature check, then work on objects_ under mu_, since handlers run on
 * the server's I/O thread while tests call Put and Get from their own. An object has its bytes, or
 * only size and hash if the upload was too large to keep, or is generated as it is sent.
 */
#include "testsupport/file_storage.h"

#include "base/encoding.h"
#include "base/url.h"
#include "testsupport/json_replies.h"
#include "testsupport/sha256.h"

namespace holvane::testsupport {

namespace {

constexpr const char* kObjectPattern = "/objects/{key}";

std::string keyOf(const Request& req) { return PathParam(req, "key"); }

}  // namespace

FileStorage::~FileStorage() {
  // The handlers use this object on the I/O thread; waiting for an empty function there lets one
  // already running finish before the members go.
  server_.RunOnIoThread([] {});
}

FileStorage::FileStorage(HttpServer& server) : server_(server), secret_(HexEncode(RandomBytes(16))) {
  server_.StreamBodies("PUT", kObjectPattern, kKeepBytes);
  server_.Handle("PUT", kObjectPattern, [this](const Request& req) {
    std::string key = keyOf(req);
    if (auto refused = refuseSignature(req, key)) return *refused;
    Object o{key, req.Header("Content-Type"), req.bodySize, req.bodySHA256, std::nullopt, false};
    if (req.bodyKept) o.bytes = req.body;
    std::lock_guard lk(mu_);
    objects_[key] = std::move(o);
    return JsonReply({{"key", key}, {"size", req.bodySize}}, 201);
  });
  server_.Handle("GET", kObjectPattern, [this](const Request& req) {
    std::string key = keyOf(req);
    if (auto refused = refuseSignature(req, key)) return *refused;
    std::lock_guard lk(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return JsonError(404, "no such object");
    const Object& o = it->second;
    // Tested before bytes: a generated object has none either, and would otherwise get the 410
    // meant for large uploads.
    if (o.generated) return Reply::Stream({.size = o.size}, o.contentType);
    if (!o.bytes) return JsonError(410, "object too large to keep");
    return Reply{200, {{"Content-Type", o.contentType}}, *o.bytes};
  });
}

// The method is signed with the key, so an upload URL does not serve for a download. The first 32
// hex digits are 128 bits of the digest.
std::string FileStorage::signature(const std::string& method, const std::string& key) const {
  return Sha256Hex(secret_ + " " + method + " " + key).substr(0, 32);
}

std::optional<Reply> FileStorage::refuseSignature(const Request& req, const std::string& key) const {
  if (QueryValues::Parse(req.query).Get("sig") != signature(req.method, key)) {
    return JsonError(403, "signature mismatch");
  }
  return std::nullopt;
}

std::string FileStorage::UploadURL(const std::string& key) const {
  return URL() + "/objects/" + PercentEncode(key) + "?sig=" + signature("PUT", key);
}

std::string FileStorage::DownloadURL(const std::string& key) const {
  return URL() + "/objects/" + PercentEncode(key) + "?sig=" + signature("GET", key);
}

void FileStorage::Put(const std::string& key, std::string bytes, const std::string& contentType) {
  // Braces evaluate left to right, so size and hash are taken before the move empties bytes.
  Object o{key, contentType, bytes.size(), Sha256Hex(bytes), std::move(bytes), false};
  std::lock_guard lk(mu_);
  objects_[key] = std::move(o);
}

void FileStorage::PutGenerated(const std::string& key, uint64_t size, const std::string& contentType) {
  Object o{key, contentType, size, "", std::nullopt, true};
  std::lock_guard lk(mu_);
  objects_[key] = std::move(o);
}

std::optional<FileStorage::Object> FileStorage::Get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

}  // namespace holvane::testsupport
