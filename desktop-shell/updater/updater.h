// The updater: asks the update server for its manifest, downloads the
// package it offers and checks the package's signature before anyone may
// install it.
//
// Every request goes through the one HTTP client (TLS always verified, no
// redirects followed), and only to https URLs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "httpclient/client.h"
#include "shell/semver.h"
#include "updater/manifest.h"
#include "updater/minisign.h"

namespace holvane::desktop::updater {

struct UpdaterSettings {
  // The https URL of latest.json.
  std::string endpoint;
  // The configuration's minisign public key (Base64 of the key file).
  std::string publicKey;
  // The running version; only a higher one is offered.
  Semver current;
  std::string platform;
};

// A package whose signature was checked: the only thing Install takes.
class VerifiedPackage {
 public:
  const std::string& Bytes() const { return bytes_; }
  const std::string& Version() const { return version_; }

 private:
  friend class Updater;
  VerifiedPackage(std::string bytes, std::string version) : bytes_(std::move(bytes)), version_(std::move(version)) {}
  std::string bytes_;
  std::string version_;
};

// What a download reports while it runs, in this order: started once (with
// the length the server announced, when it did), progress for the bytes
// since the last report, and finished once the signature is checked.
struct DownloadEvents {
  std::function<void(std::optional<uint64_t> contentLength)> started = nullptr;
  std::function<void(uint64_t chunkLength)> progress = nullptr;
  std::function<void()> finished = nullptr;
};

class Updater {
 public:
  Updater(UpdaterSettings settings, const httpclient::Client& client);

  // The manifest's offer when its version is higher than the running one,
  // else nothing.
  Result<std::optional<Offer>> Check(const Context& ctx) const;

  // Downloads the offer's package and checks its signature; `events` follow
  // it. A package whose signature fails never reports finished.
  Result<VerifiedPackage> Download(const Context& ctx, const Offer& offer, const DownloadEvents& events) const;

 private:
  UpdaterSettings settings_;
  const httpclient::Client& client_;
};

// Unpacks the package and puts its programs in `folder`.
Result<void> Install(const VerifiedPackage& package, const std::string& folder);

}  // namespace holvane::desktop::updater
