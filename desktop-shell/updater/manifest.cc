/*
 * Turns the manifest's JSON into an Offer for one platform, stopping at the first member that is
 * missing or malformed. The version, notes and date come from the top level, the URL and signature
 * from the platform's own entry. Only form is checked here: the signature is parsed but not
 * verified, so a returned Offer is still an unconfirmed claim.
 */
#include "updater/manifest.h"

#include "base/json_reader.h"
#include "base/url.h"

namespace holvane::desktop::updater {

namespace {

// The text member `key` of `object`; absent counts as empty when allowed.
Result<std::string> textMember(const nlohmann::json& object, const char* key, bool required) {
  auto it = object.find(key);
  // A JSON null counts as absent: "notes": null gives an empty text, while "version": null fails
  // with "no version".
  if (it == object.end() || it->is_null()) {
    if (required) return Failf("no {}", key);
    return std::string();
  }
  // Numbers and other types are refused, not converted; get<std::string> would throw on them.
  if (!it->is_string()) return Failf("{} is not a text", key);
  return it->get<std::string>();
}

}  // namespace

Result<Offer> ParseManifest(std::string_view json, std::string_view platform) {
  auto parsed = ParseJson(json);
  if (!parsed) return Fail("update manifest", parsed.error());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return Failf("update manifest: not a JSON object");
  auto fail = [](const Error& cause) { return Fail("update manifest", cause); };

  Offer offer;
  auto version = textMember(doc, "version", true);
  if (!version) return fail(version.error());
  auto semver = ParseSemver(*version);
  if (!semver) return fail(semver.error());
  offer.version = *semver;
  offer.versionText = *version;
  auto notes = textMember(doc, "notes", false);
  if (!notes) return fail(notes.error());
  offer.notes = *notes;
  auto pubDate = textMember(doc, "pub_date", false);
  if (!pubDate) return fail(pubDate.error());
  offer.pubDate = *pubDate;

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return Failf("update manifest: no platforms");
  // Only this platform's entry is looked at, so a malformed entry for another platform does not
  // matter.
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) return Failf("update manifest: no package for {}", platform);

  auto url = textMember(*entry, "url", true);
  if (!url) return Fail(fmt::format("update manifest: {}", platform), url.error());
  auto parts = ParseURL(*url);
  if (!parts) return Fail(fmt::format("update manifest: {} url", platform), parts.error());
  // The signature proves what the package is, but not who else saw or
  // swapped it on the way: it comes over TLS like the manifest.
  if (parts->scheme != "https" || parts->host.empty()) {
    return Failf("update manifest: {} url {:?} is not an https URL", platform, *url);
  }
  std::string_view path = parts->path;
  // "/a/b.tar.gz" gives "b.tar.gz". Without a slash rfind returns npos, and npos + 1 wraps to 0,
  // so the whole path is the name. "/a/" gives an empty name, refused below.
  offer.fileName = std::string(path.substr(path.rfind('/') + 1));
  if (offer.fileName.empty()) return Failf("update manifest: {} url {:?} names no file", platform, *url);
  offer.url = *url;

  auto signature = textMember(*entry, "signature", true);
  if (!signature) return Fail(fmt::format("update manifest: {}", platform), signature.error());
  // This needs the full text of the signature file, line breaks included. Whether the key and the
  // package match it is decided in Verify.
  auto sig = ParseSignature(*signature);
  if (!sig) return Fail(fmt::format("update manifest: {}", platform), sig.error());
  offer.signature = *sig;
  return offer;
}

}  // namespace holvane::desktop::updater
