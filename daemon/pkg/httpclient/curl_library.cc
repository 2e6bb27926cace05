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
  // Each member from the function of the same name with the prefix.
#define HOLVANE_TAKE_CURL(member) take(handle, "curl_" #member, c.member, missing)
  HOLVANE_TAKE_CURL(global_init);
  HOLVANE_TAKE_CURL(easy_init);
  HOLVANE_TAKE_CURL(easy_setopt);
  HOLVANE_TAKE_CURL(easy_getinfo);
  HOLVANE_TAKE_CURL(easy_strerror);
  HOLVANE_TAKE_CURL(easy_cleanup);
  HOLVANE_TAKE_CURL(multi_init);
  HOLVANE_TAKE_CURL(multi_add_handle);
  HOLVANE_TAKE_CURL(multi_remove_handle);
  HOLVANE_TAKE_CURL(multi_perform);
  HOLVANE_TAKE_CURL(multi_poll);
  HOLVANE_TAKE_CURL(multi_info_read);
  HOLVANE_TAKE_CURL(multi_cleanup);
  HOLVANE_TAKE_CURL(slist_append);
  HOLVANE_TAKE_CURL(slist_free_all);
  HOLVANE_TAKE_CURL(url);
  HOLVANE_TAKE_CURL(url_set);
  HOLVANE_TAKE_CURL(url_get);
  HOLVANE_TAKE_CURL(url_strerror);
  HOLVANE_TAKE_CURL(url_cleanup);
  HOLVANE_TAKE_CURL(free);
#undef HOLVANE_TAKE_CURL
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
