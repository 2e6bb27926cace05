// The embedded page: desktop-web/dist, compiled into the program as one
// compressed GResource bundle by the build (the file names carry content
// hashes, so the build lists them). Looked up by exact key: the file's path
// in dist with a leading "/" ("/index.html", "/assets/index-….js").
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace holvane::desktop {

struct PageAsset {
  // The file's bytes, decompressed (owned reference).
  GBytes* bytes = nullptr;
  std::string contentType;

  PageAsset() = default;
  PageAsset(GBytes* b, std::string type) : bytes(b), contentType(std::move(type)) {}
  PageAsset(PageAsset&& o) noexcept : bytes(o.bytes), contentType(std::move(o.contentType)) { o.bytes = nullptr; }
  PageAsset& operator=(PageAsset&& o) noexcept {
    std::swap(bytes, o.bytes);
    std::swap(contentType, o.contentType);
    return *this;
  }
  PageAsset(const PageAsset&) = delete;
  ~PageAsset() {
    if (bytes) g_bytes_unref(bytes);
  }
  std::string_view View() const;
};

// The file under `key`, or nothing: keys are compared exactly (no decoding,
// no index document for "/", no folders).
std::optional<PageAsset> LookupPageAsset(std::string_view key);

// Inflates the page's files on a thread of its own, so that the first
// LookupPageAsset of each (on the main thread) finds it ready and takes it:
// the web view asks for the script and the style sheet at once, and
// inflating the script alone holds the main thread for over a millisecond
// while the web process waits for it. Later lookups inflate anew. Call once,
// before the page loads; joining the thread it gives waits until every file
// is ready.
std::jthread InflatePageAssetsAhead();

// Every key of the bundle, sorted.
std::vector<std::string> PageAssetKeys();

// The content type served for a path, by its extension (lower case);
// application/octet-stream for any other.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace holvane::desktop
