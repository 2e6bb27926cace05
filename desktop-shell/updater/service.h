// The updater as the page uses it: handles for what the native side holds
// on the page's behalf (a found update, its verified package), and the four
// operations on them.
//
//   check                    -> null, or {rid, version} of a newer update
//   download {rid, channel}  -> {rid} of its verified package; meanwhile
//                               progress notices for `channel`
//   install {rid, bytes_rid} -> the programs replaced; both handles gone
//   release {rid}            -> the handle gone (a download of it stops)
//
// Handles die with the page: when the page loads anew, every handle is
// dropped and what runs for them is stopped. Handle numbers are never
// reused within a process, so an old page's number cannot name a new thing.
//
// Safe to call from any thread; network and disk work runs outside the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/result.h"
#include "updater/updater.h"

namespace holvane::desktop::updater {

using ResourceID = int64_t;

class UpdateService {
 public:
  // One progress notice: {channel, event: "started", content_length?},
  // {channel, event: "progress", chunk_length} or {channel, event:
  // "finished"}, sent in order and before the download's answer.
  using Notify = std::function<void(nlohmann::json payload)>;

  // Installs into `installFolder` (the running executable's folder).
  UpdateService(Updater updater, std::string installFolder);
  ~UpdateService();

  Result<nlohmann::json> Check();
  Result<nlohmann::json> Download(ResourceID rid, const nlohmann::json& channel, const Notify& notify);
  // Refuses anything but a verified package downloaded for `rid`.
  Result<void> Install(ResourceID rid, ResourceID bytesRid);
  Result<void> Release(ResourceID rid);

  // The page went (it loads anew, or its process ended).
  void PageGone();

 private:
  struct Update {
    Offer offer;
    // Ends a running download of it.
    CancelFunc cancelDownload;
    bool downloading = false;
  };
  struct Package {
    std::shared_ptr<const VerifiedPackage> package;
    ResourceID update = 0;
  };
  using Resource = std::variant<Update, Package>;

  // The page's context and generation, read under the lock.
  std::pair<Context, uint64_t> page();
  ResourceID add(uint64_t generation, Resource resource);

  Updater updater_;
  std::string installFolder_;
  std::mutex mu_;
  std::map<ResourceID, Resource> resources_;
  ResourceID nextRid_ = 1;
  uint64_t generation_ = 0;
  Context pageCtx_;
  CancelFunc cancelPage_;
};

}  // namespace holvane::desktop::updater
