#include "httpclient/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace holvane::httpclient {

namespace {

// The soname of libcurl 7 and 8 (the ABI has not changed since 7.16).
constexpr char kSoname[] = "libcurl.so.4";

// Sets `slot` to the library's `name`; the first name it lacks goes to
// `missing`.
template <typename F>
void take(void* handle, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  if (slot == nullptr && missing.empty()) missing = name;
}

Result<CurlLibrary> load() {
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail(Error("load libcurl: " + std::string(why != nullptr ? why : kSoname)));
  }
  // The library stays loaded until the process ends.
  CurlLibrary c{};
  std::string missing;
  take(handle, "curl_global_init", c.global_init, missing);
  take(handle, "curl_easy_init", c.easy_init, missing);
  take(handle, "curl_easy_setopt", c.easy_setopt, missing);
  take(handle, "curl_easy_getinfo", c.easy_getinfo, missing);
  take(handle, "curl_easy_strerror", c.easy_strerror, missing);
  take(handle, "curl_easy_cleanup", c.easy_cleanup, missing);
  take(handle, "curl_multi_init", c.multi_init, missing);
  take(handle, "curl_multi_add_handle", c.multi_add_handle, missing);
  take(handle, "curl_multi_remove_handle", c.multi_remove_handle, missing);
  take(handle, "curl_multi_perform", c.multi_perform, missing);
  take(handle, "curl_multi_poll", c.multi_poll, missing);
  take(handle, "curl_multi_info_read", c.multi_info_read, missing);
  take(handle, "curl_multi_cleanup", c.multi_cleanup, missing);
  take(handle, "curl_slist_append", c.slist_append, missing);
  take(handle, "curl_slist_free_all", c.slist_free_all, missing);
  take(handle, "curl_url", c.url, missing);
  take(handle, "curl_url_set", c.url_set, missing);
  take(handle, "curl_url_get", c.url_get, missing);
  take(handle, "curl_url_strerror", c.url_strerror, missing);
  take(handle, "curl_url_cleanup", c.url_cleanup, missing);
  take(handle, "curl_free", c.free, missing);
  if (!missing.empty()) return Fail(Error("load libcurl: " + std::string(kSoname) + " has no " + missing));
  if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail(Error("initialise libcurl: " + std::string(c.easy_strerror(rc))));
  }
  return c;
}

}  // namespace

Result<const CurlLibrary*> Curl() {
  static const Result<CurlLibrary> loaded = load();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

}  // namespace holvane::httpclient
