// libcurl, loaded when the first request needs it rather than when the
// program starts.
//
// libcurl brings some twenty libraries of its own (TLS, LDAP, SSH, Kerberos,
// the compressors), and the dynamic loader maps and links every one of them
// before main runs: about 10 ms of every start of the desktop program, which
// needs HTTP only for its update check once its page is up, and 5 ms before
// the desktop bridge's first answer, which needs none. Loaded here, with
// RTLD_LOCAL, they cost that once, on the thread of the first request.
//
// The member names are libcurl's, without the "curl_" prefix; each has the
// type that <curl/curl.h> declares.
#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace holvane::httpclient {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// The library, loaded and globally initialised on the first call (from any
// thread; later calls wait for the first), or why it could not be:
// `load libcurl: libcurl.so.4: cannot open shared object file: ...`.
Result<const CurlLibrary*> Curl();

}  // namespace holvane::httpclient
