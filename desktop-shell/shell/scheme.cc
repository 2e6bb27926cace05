/*
 * Answers WebKit's requests on the application's scheme from the embedded bundle.
 * RegisterAppScheme hooks onRequest into the web context; onRequest checks the address, looks the
 * path up and passes either the file or an empty 404 to respond, which builds the response and
 * finishes the request. The policy string is shared by pointer and read anew at each request, so
 * both outcomes carry it.
 */
#include "shell/scheme.h"

#include <string_view>

#include "shell/constants.h"
#include "shell/page_assets.h"

namespace holvane::desktop {

namespace {

// Finishes the request with one response. The caller keeps its own reference to `body` and drops
// it afterwards; `size` must be the stream's length in bytes.
void respond(WebKitURISchemeRequest* request, const std::string& policy, GInputStream* body, gint64 size,
             const char* contentType, int status, const char* reason) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, size);
  webkit_uri_scheme_response_set_content_type(response, contentType);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace the response's own, so the type is named here too.
  soup_message_headers_append(headers, "Content-Type", contentType);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void onRequest(WebKitURISchemeRequest* request, gpointer data) {
  const std::string& policy = *static_cast<const std::string*>(data);
  std::optional<PageAsset> asset;
  // The encoded flag keeps percent escapes as they are, so "/%69ndex.html" reaches the lookup
  // undecoded and misses. An address that does not parse gives null and ends as a 404.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (uri != nullptr) {
    const char* host = g_uri_get_host(uri);
    // Host names compare without regard to case. The port is -1 when the address names none, so an
    // address with an explicit port is not served.
    if (host != nullptr && g_ascii_strcasecmp(host, std::string(kAppHost).c_str()) == 0 && g_uri_get_port(uri) < 0) {
      asset = LookupPageAsset(g_uri_get_path(uri));
    }
    g_uri_unref(uri);
  }
  if (!asset) {
    GInputStream* empty = g_memory_input_stream_new();
    respond(request, policy, empty, 0, "text/plain", 404, "Not Found");
    g_object_unref(empty);
    return;
  }
  // The stream holds its own reference to the bytes, so WebKit can go on reading after `asset` is
  // destroyed at the end of this function.
  GInputStream* body = g_memory_input_stream_new_from_bytes(asset->bytes);
  respond(request, policy, body, static_cast<gint64>(g_bytes_get_size(asset->bytes)), asset->contentType.c_str(), 200,
          "OK");
  g_object_unref(body);
}

}  // namespace

void RegisterAppScheme(WebKitWebContext* context, const std::string& policy) {
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), onRequest, const_cast<std::string*>(&policy),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace holvane::desktop
