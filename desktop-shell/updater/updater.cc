/*
 * Fetches the manifest and decides whether it offers a higher version, then streams the package
 * through a sink that stores, hashes and counts it. The signature is checked against the hash once
 * the transfer is over, and only that path yields a VerifiedPackage, the type Install takes.
 * Install unpacks it fully before the folder is touched. The Updater keeps nothing between calls
 * beyond its settings and a reference to the client, which must outlive it.
 */
#include "updater/updater.h"

#include <charconv>
#include <chrono>

#include "base/url.h"
#include "httpclient/status_text.h"
#include "updater/constants.h"
#include "updater/install.h"
#include "updater/package.h"
#include "updater/package_signature.h"

namespace holvane::desktop::updater {

namespace {

std::string httpStatusText(int status) {
  std::string_view reason = httpclient::StatusText(status);
  return reason.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {}: {}", status, reason);
}

Result<void> requireHTTPS(std::string_view url) {
  auto parts = ParseURL(url);
  if (!parts) return Fail(parts.error());
  if (parts->scheme != "https") return Failf("{:?} is not an https URL", url);
  return Ok();
}

// The whole text has to be digits that fit 64 bits: "123" gives 123, while "12a", an overflowing
// number or an empty text counts as unknown.
std::optional<uint64_t> contentLength(const httpclient::Headers& headers) {
  std::string text = headers.Get("Content-Length");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Takes the package as it arrives: hashes it, keeps it, and reports the
// progress at most every kProgressInterval.
class PackageSink : public httpclient::ReplySink {
 public:
  explicit PackageSink(const DownloadEvents& events) : events_(events) {}

  // Status and announced size are settled before anything is reported, so a 404 ends the download
  // with no started event. Memory is reserved after the limit check, which keeps a huge announced
  // length from being allocated.
  Result<void> Begin(int status, const httpclient::Headers& headers) override {
    if (status != 200) return Failf("{}", httpStatusText(status));
    auto length = contentLength(headers);
    if (length && *length > kPackageMaxBytes) return Failf("package of {} bytes is too large", *length);
    if (length) data_.reserve(static_cast<size_t>(*length));
    if (events_.started) events_.started(length);
    lastReport_ = std::chrono::steady_clock::now();
    return Ok();
  }

  Result<bool> Write(std::string_view piece) override {
    // Counted on the real bytes too, since the announced length may be missing.
    if (data_.size() + piece.size() > kPackageMaxBytes) return Failf("package over {} bytes", kPackageMaxBytes);
    data_.append(piece);
    hasher_.Update(piece);
    unreported_ += piece.size();
    auto now = std::chrono::steady_clock::now();
    // Pieces arriving sooner add up: three of 1000 bytes within the interval go out later as part
    // of one report.
    if (now - lastReport_ >= kProgressInterval) {
      lastReport_ = now;
      Flush();
    }
    return true;
  }

  void Flush() {
    if (unreported_ == 0) return;
    if (events_.progress) events_.progress(unreported_);
    unreported_ = 0;
  }

  std::string& Data() { return data_; }
  Digest Finish() { return hasher_.Finish(); }

 private:
  const DownloadEvents& events_;
  std::string data_;
  FileHasher hasher_;
  uint64_t unreported_ = 0;
  std::chrono::steady_clock::time_point lastReport_;
};

}  // namespace

Updater::Updater(UpdaterSettings settings, const httpclient::Client& client)
    : settings_(std::move(settings)), client_(client) {}

Result<std::optional<Offer>> Updater::Check(const Context& ctx) const {
  auto fail = [](const Error& cause) { return Fail("update check", cause); };
  if (auto ok = requireHTTPS(settings_.endpoint); !ok) return fail(ok.error());
  auto req = httpclient::NewRequest("GET", settings_.endpoint);
  if (!req) return fail(req.error());
  req->headers.Set("Accept", "application/json");
  auto reply = client_.Do(ctx, *req, kManifestMaxBytes);
  if (!reply) return fail(reply.error());
  // No content: the server has nothing to offer.
  if (reply->status == 204) return std::nullopt;
  if (reply->status != 200) return fail(Error(httpStatusText(reply->status)));
  // A cut manifest is reported as too large rather than as broken JSON.
  if (reply->truncated) return fail(Errorf("manifest over {} bytes", kManifestMaxBytes));
  auto offer = ParseManifest(reply->body, settings_.platform);
  if (!offer) return fail(offer.error());
  // Equal versions compare as 0 and give nothing; an offered beta.11 against a running beta.10
  // compares above 0 and is returned.
  if (ComparePrecedence(offer->version, settings_.current) <= 0) return std::nullopt;
  return std::optional<Offer>(std::move(*offer));
}

Result<VerifiedPackage> Updater::Download(const Context& ctx, const Offer& offer, const DownloadEvents& events) const {
  auto fail = [](const Error& cause) { return Fail("download update", cause); };
  // A bad key fails here, before any request is sent.
  auto key = ParseConfiguredKey(settings_.publicKey);
  if (!key) return fail(key.error());
  if (auto ok = requireHTTPS(offer.url); !ok) return fail(ok.error());
  auto req = httpclient::NewRequest("GET", offer.url);
  if (!req) return fail(req.error());
  PackageSink sink(events);
  auto reply = client_.Do(ctx, *req, sink);
  if (!reply) return fail(reply.error());
  // Reports the bytes since the last interval; without it the progress sum could fall short of the
  // package size.
  sink.Flush();
  // Checked before the download counts as finished: what the page is told
  // is ready has been verified.
  if (auto ok = VerifyPackage(*key, offer.signature, sink.Finish(), offer.fileName, offer.versionText); !ok) {
    return Fail(ok.error());
  }
  if (events.finished) events.finished();
  return VerifiedPackage(std::move(sink.Data()), offer.versionText);
}

Result<void> Install(const VerifiedPackage& package, const std::string& folder) {
  auto programs = UnpackPackage(package.Bytes());
  if (!programs) return Fail("install update", programs.error());
  return InstallPrograms(folder, *programs);
}

}  // namespace holvane::desktop::updater
