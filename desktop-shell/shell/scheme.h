// Serves the embedded page on the application's own scheme: exact keys,
// content types by extension, the content security policy on every
// response, 404 for anything else.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace holvane::desktop {

// Registers the scheme on `context` as secure (so the clipboard and
// crypto.subtle work) and CORS-enabled (so module scripts and fetch of the
// page's own files work). `policy` must outlive the context.
void RegisterAppScheme(WebKitWebContext* context, const std::string& policy);

}  // namespace holvane::desktop
