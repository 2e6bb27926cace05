// files.download: the service's reply, a redirect to a storage address,
// and the body saved as it streams.
#include "holvane-desktop-bridge/api.h"
#include "holvane-desktop-bridge/file_save.h"
#include "holvane-desktop-bridge/files.h"
#include "holvane-desktop-bridge/tokens.h"
#include "httpclient/client.h"

namespace holvane::bridge {

const Error kErrRoomAndFileRequired = Error::Named("room_id and file_id required");
const Error kErrDownloadFailed = Error::Named("download failed");
const Error kErrDownloadUnavailable = Error::Named("download unavailable");

namespace {

// A reply of this type (exactly this case, any parameters) names where the
// bytes are instead of holding them.
constexpr std::string_view kRedirectType = "application/json";

// Takes one reply's body where its header sends it: a refusal's nowhere, a
// redirect's into memory, anything else into a new file of the download
// folder. The choice is made when the header is in, before the first
// piece.
class DownloadSink : public httpclient::ReplySink {
 public:
  explicit DownloadSink(bool mayRedirect) : mayRedirect_(mayRedirect) {}

  Result<void> Begin(int status, const httpclient::Headers& headers) override {
    if (status < 200 || status > 299) {
      mode_ = Mode::kRefused;
    } else if (mayRedirect_ && headers.Get("Content-Type").starts_with(kRedirectType)) {
      mode_ = Mode::kRedirect;
    } else {
      mode_ = Mode::kSave;
      auto saved = SavedDownload::Create(downloadsDir());
      if (!saved) return Fail(saved.error());
      saved_ = std::move(*saved);
    }
    return Ok();
  }

  Result<bool> Write(std::string_view piece) override {
    switch (mode_) {
      case Mode::kRedirect:
        return redirect_.Write(piece);
      case Mode::kSave:
        if (auto written = saved_->Write(piece); !written) return Fail(written.error());
        return true;
      default:
        return false;  // a refusal's body is not read
    }
  }

  bool Saving() const { return mode_ == Mode::kSave; }
  bool Redirected() const { return mode_ == Mode::kRedirect; }
  const std::string& RedirectBody() { return redirect_.Data(); }
  // The file, once the body is whole.
  SavedDownload& Saved() { return *saved_; }

 private:
  enum class Mode { kNone, kRefused, kRedirect, kSave };
  bool mayRedirect_;
  Mode mode_ = Mode::kNone;
  httpclient::MemorySink redirect_{kMaxRedirectBytes};
  std::unique_ptr<SavedDownload> saved_;
};

// The cause of a transfer's failure without the request's URL in front,
// which may carry a storage signature and says nothing to the user.
const Error& bareCause(const Error& err) { return err.Cause() != nullptr ? *err.Cause() : err; }

// One GET of `url` (with the bearer when `token` is not empty) within
// kDownloadTimeout, which covers the request and its whole body; the body
// into `sink`. kErrDownloadFailed without a reply, "download failed (<status>)"
// for a refusal, "save file: ..." when the body could not be saved.
Result<void> fetchInto(Bridge& b, const std::string& url, std::string_view token, DownloadSink& sink) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDownloadTimeout);
  CancelOnExit cancelOnExit(cancel);

  auto req = httpclient::NewRequest("GET", url);
  if (!req) return Fail(req.error());
  if (!token.empty()) req->headers.Set("Authorization", "Bearer " + std::string(token));

  auto reply = b.fileHTTP.Do(ctx, *req, sink);
  if (!reply) {
    const auto* answered = reply.error().As<httpclient::FailedAfterHeader>();
    if (answered == nullptr) return Fail(kErrDownloadFailed);
    if (answered->status < 200 || answered->status > 299) return Failf("download failed ({})", answered->status);
    // A redirect that broke off is decoded as far as it came.
    if (sink.Redirected()) return Ok();
    return Fail("save file", bareCause(reply.error()));
  }
  if (reply->status < 200 || reply->status > 299) return Failf("download failed ({})", reply->status);
  return Ok();
}

// The "url" of a redirect reply, when it is an http(s) address: a reply
// cannot make the bridge copy a local file into the download folder.
Result<std::string> redirectURL(const std::string& body) {
  auto texts = replyTexts(body, {"url"});
  if (!texts || (*texts)[0].empty()) return Fail(kErrDownloadUnavailable);
  std::string url = (*texts)[0];
  auto origin = httpclient::RequestOrigin(url);
  if (!origin || !(origin->starts_with("https://") || origin->starts_with("http://"))) {
    return Fail(kErrDownloadUnavailable);
  }
  return url;
}

Result<Value> saved(DownloadSink& sink, std::string_view fileName, std::string_view fileID) {
  if (!sink.Saving()) return Fail(kErrDownloadFailed);  // no reply header was heard
  auto path = sink.Saved().Finish(fileName, fileID);
  if (!path) return Fail("save file", path.error());
  return SortedObject({{"saved_path", *path}});
}

}  // namespace

Result<Value> downloadFile(Bridge& b, std::string_view roomID, std::string_view fileID, std::string_view fileName) {
  if (roomID.empty() || fileID.empty()) return Fail(kErrRoomAndFileRequired);
  auto tok = token(b);
  if (!tok) return Fail(kErrNotAuthenticated);
  auto room = idSegment(roomID);
  if (!room) return Fail(room.error());
  auto file = idSegment(fileID);
  if (!file) return Fail(file.error());

  DownloadSink first(/*mayRedirect=*/true);
  std::string url = std::string(trimBaseURL(b.serviceURL)) + "/api/rooms/" + *room + "/files/" + *file + "/download";
  if (auto fetched = fetchInto(b, url, *tok, first); !fetched) return Fail(fetched.error());
  if (!first.Redirected()) return saved(first, fileName, fileID);

  auto storage = redirectURL(first.RedirectBody());
  if (!storage) return Fail(storage.error());
  // The storage address carries its own authority; the bearer stays with
  // the service.
  DownloadSink second(/*mayRedirect=*/false);
  if (auto fetched = fetchInto(b, *storage, "", second); !fetched) return Fail(fetched.error());
  return saved(second, fileName, fileID);
}

}  // namespace holvane::bridge
