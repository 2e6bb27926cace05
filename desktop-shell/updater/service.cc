/*
 * Hands out numbered handles for found updates and downloaded packages, kept in one map under one
 * lock. A check files an offer, a download files the resulting package under a number of its own,
 * and an install takes both numbers and drops them. Network and disk steps run with the lock free,
 * so their results are matched again with the map or the generation they started from. A page
 * change cancels the shared context and raises the generation, which turns late results away.
 */
#include "updater/service.h"

namespace holvane::desktop::updater {

namespace {

const Error kErrPageGone = Error::Named("the page that asked for it is gone");

}  // namespace

UpdateService::UpdateService(Updater updater, std::string installFolder)
    : updater_(std::move(updater)), installFolder_(std::move(installFolder)), pageCtx_(Context::Background()) {
  std::tie(pageCtx_, cancelPage_) = WithCancel(Context::Background());
}

UpdateService::~UpdateService() { cancelPage_(); }

std::pair<Context, uint64_t> UpdateService::page() {
  std::lock_guard lock(mu_);
  return {pageCtx_, generation_};
}

// Files the resource only if the page that asked is still there: if Check read generation 0 and
// PageGone has run since, generation_ is 1 and the answer is 0. Numbers start at 1, so 0 cannot be
// a handle.
ResourceID UpdateService::add(uint64_t generation, Resource resource) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return 0;
  ResourceID rid = nextRid_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

void UpdateService::PageGone() {
  std::lock_guard lock(mu_);
  cancelPage_();
  resources_.clear();
  generation_++;
  std::tie(pageCtx_, cancelPage_) = WithCancel(Context::Background());
}

Result<nlohmann::json> UpdateService::Check() {
  auto [ctx, generation] = page();
  auto offer = updater_.Check(ctx);
  if (!offer) return Fail(offer.error());
  if (!offer->has_value()) return nlohmann::json(nullptr);
  std::string version = (*offer)->versionText;
  ResourceID rid = add(generation, Update{std::move(**offer), {}, false});
  if (rid == 0) return Fail("update check", kErrPageGone);
  return nlohmann::json{{"rid", rid}, {"version", version}};
}

Result<nlohmann::json> UpdateService::Download(ResourceID rid, const nlohmann::json& channel, const Notify& notify) {
  Offer offer;
  Context ctx = Context::Background();
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    auto it = resources_.find(rid);
    auto* update = it == resources_.end() ? nullptr : std::get_if<Update>(&it->second);
    if (update == nullptr) return Failf("download update: no update {}", rid);
    // An update has room for one cancelDownload, so a second download would leave the first
    // without a way to stop it.
    if (update->downloading) return Failf("download update: update {} is downloading already", rid);
    CancelFunc cancel;
    // A child of the page's context: PageGone ends it through the parent, Release through
    // cancelDownload.
    std::tie(ctx, cancel) = WithCancel(pageCtx_);
    update->cancelDownload = cancel;
    update->downloading = true;
    // A copy, because the map entry may be erased while the download runs unlocked.
    offer = update->offer;
    generation = generation_;
  }
  auto send = [&](nlohmann::json payload) {
    payload["channel"] = channel;
    if (notify) notify(std::move(payload));
  };
  DownloadEvents events{
      .started =
          [&](std::optional<uint64_t> length) {
            nlohmann::json payload{{"event", "started"}};
            if (length) payload["content_length"] = *length;
            send(std::move(payload));
          },
      .progress =
          [&](uint64_t chunk) {
            send({{"event", "progress"}, {"chunk_length", chunk}});
          },
      .finished =
          [&] {
            send({{"event", "finished"}});
          },
  };
  auto package = updater_.Download(ctx, offer, events);
  std::lock_guard lock(mu_);
  auto it = resources_.find(rid);
  auto* update = it == resources_.end() ? nullptr : std::get_if<Update>(&it->second);
  if (update != nullptr) {
    update->downloading = false;
    update->cancelDownload();
  }
  if (!package) return Fail(package.error());
  // Released, or the page went, while it downloaded.
  if (update == nullptr || generation != generation_) return Fail("download update", kErrPageGone);
  // Not through add(), which would lock mu_ a second time in this thread.
  ResourceID bytesRid = nextRid_++;
  resources_.emplace(bytesRid, Package{std::make_shared<const VerifiedPackage>(std::move(*package)), rid});
  return nlohmann::json{{"rid", bytesRid}};
}

Result<void> UpdateService::Install(ResourceID rid, ResourceID bytesRid) {
  std::shared_ptr<const VerifiedPackage> package;
  {
    std::lock_guard lock(mu_);
    auto u = resources_.find(rid);
    if (u == resources_.end() || !std::holds_alternative<Update>(u->second)) {
      return Failf("install update: no update {}", rid);
    }
    auto b = resources_.find(bytesRid);
    auto* bytes = b == resources_.end() ? nullptr : std::get_if<Package>(&b->second);
    if (bytes == nullptr || bytes->update != rid) {
      return Failf("install update: {} is no verified package of update {}", bytesRid, rid);
    }
    package = bytes->package;
  }
  // Runs unlocked on the shared package, which stays alive even if its handle is released
  // meanwhile. On failure both handles remain, so the install can be tried again.
  if (auto ok = updater::Install(*package, installFolder_); !ok) return ok;
  std::lock_guard lock(mu_);
  resources_.erase(rid);
  resources_.erase(bytesRid);
  return Ok();
}

// Takes either kind of handle. A package stays in the map after its update is released, but
// Install then refuses it for want of the update.
Result<void> UpdateService::Release(ResourceID rid) {
  std::lock_guard lock(mu_);
  auto it = resources_.find(rid);
  if (it == resources_.end()) return Failf("no resource {}", rid);
  if (auto* update = std::get_if<Update>(&it->second)) update->cancelDownload();
  resources_.erase(it);
  return Ok();
}

}  // namespace holvane::desktop::updater
