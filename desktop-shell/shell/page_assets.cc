#include "shell/page_assets.h"

#include <gio/gio.h>

#include <algorithm>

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

}  // namespace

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
  GBytes* bytes =
      g_resource_lookup_data(pageResource(), resourcePath(key).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return std::nullopt;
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
