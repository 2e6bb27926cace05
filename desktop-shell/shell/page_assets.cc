#include "shell/page_assets.h"

#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "shell/constants.h"

// Made by the build from dist (glib-compile-resources --manual-register).
extern "C" {
void holvane_page_register_resource(void);
GResource* holvane_page_get_resource(void);
}

namespace holvane::desktop {

namespace {

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

// What a Vite build of the page can hold. Module scripts need a JavaScript
// type, or the web view refuses to run them.
constexpr TypeByExtension kContentTypes[] = {
    {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
    {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
    {".png", "image/png"},         {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},         {".webp", "image/webp"},       {".ico", "image/x-icon"},
    {".woff", "font/woff"},        {".woff2", "font/woff2"},      {".txt", "text/plain"},
    {".wasm", "application/wasm"},
};

// The bundle, set up once; it stays in the program's constant data.
GResource* pageResource() {
  static GResource* resource = [] {
    holvane_page_register_resource();
    return holvane_page_get_resource();
  }();
  return resource;
}

std::string resourcePath(std::string_view key) { return std::string(kPageResourcePrefix) + std::string(key); }

void collectKeys(GResource* resource, const std::string& folder, std::string_view key, std::vector<std::string>& out) {
  char** children = g_resource_enumerate_children(resource, folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (children == nullptr) return;
  for (char** child = children; *child != nullptr; ++child) {
    std::string name = *child;
    if (!name.empty() && name.back() == '/') {
      collectKeys(resource, folder + name, std::string(key) + name, out);
    } else {
      out.push_back(std::string(key) + name);
    }
  }
  g_strfreev(children);
}

// What InflatePageAssetsAhead made and no lookup has taken yet, by key, and
// the files inflated on the main thread instead: a file that the page asked
// for before it was ready is not kept for a later request. Never destroyed,
// so that it outlives any thread that fills it.
struct Inflated {
  std::mutex mu;
  std::map<std::string, GBytes*, std::less<>> bytes;
  std::set<std::string, std::less<>> asked;
};
Inflated& inflated() {
  static auto* ahead = new Inflated;
  return *ahead;
}

GBytes* inflate(GResource* resource, std::string_view key) {
  return g_resource_lookup_data(resource, resourcePath(key).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

GBytes* takeInflated(std::string_view key) {
  Inflated& ahead = inflated();
  std::lock_guard lock(ahead.mu);
  auto found = ahead.bytes.find(key);
  if (found == ahead.bytes.end()) return nullptr;
  GBytes* bytes = found->second;
  ahead.bytes.erase(found);
  return bytes;
}

// A bundle file inflated on the main thread: the thread ahead no longer keeps
// it, and drops what it kept meanwhile. Only found files are noted, so that
// the set stays as small as the bundle whatever the page asks for.
void noteInflatedHere(std::string_view key) {
  Inflated& ahead = inflated();
  std::lock_guard lock(ahead.mu);
  ahead.asked.emplace(key);
  if (auto kept = ahead.bytes.find(key); kept != ahead.bytes.end()) {
    g_bytes_unref(kept->second);
    ahead.bytes.erase(kept);
  }
}

}  // namespace

std::jthread InflatePageAssetsAhead() {
  GResource* resource = pageResource();
  return std::jthread([resource] {
    Inflated& ahead = inflated();
    auto asked = [&ahead](const std::string& key) {
      std::lock_guard lock(ahead.mu);
      return ahead.asked.contains(key);
    };
    for (const std::string& key : PageAssetKeys()) {
      if (asked(key)) continue;
      GBytes* bytes = inflate(resource, key);
      if (bytes == nullptr) continue;
      std::lock_guard lock(ahead.mu);
      if (ahead.asked.contains(key) || !ahead.bytes.try_emplace(key, bytes).second) g_bytes_unref(bytes);
    }
  });
}

std::string_view PageAsset::View() const {
  if (bytes == nullptr) return {};
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes, &size);
  return {static_cast<const char*>(data), size};
}

std::optional<PageAsset> LookupPageAsset(std::string_view key) {
  // Only absolute keys, and none that names a folder.
  if (key.empty() || key[0] != '/' || key.back() == '/' || key.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  GBytes* bytes = takeInflated(key);
  if (bytes == nullptr) {
    bytes = inflate(pageResource(), key);
    if (bytes == nullptr) return std::nullopt;
    noteInflatedHere(key);
  }
  return PageAsset(bytes, std::string(ContentTypeFor(key)));
}

std::vector<std::string> PageAssetKeys() {
  std::vector<std::string> keys;
  collectKeys(pageResource(), std::string(kPageResourcePrefix) + "/", "/", keys);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string_view ContentTypeFor(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension = ToLower(name.substr(dot));
    for (const auto& entry : kContentTypes) {
      if (entry.extension == extension) return entry.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace holvane::desktop
