#include "shell/app_context.h"

#include <glib.h>

#include "shell/build_settings.h"
#include "shell/constants.h"
#include "shell/icon.h"

namespace holvane::desktop {

namespace {

// The page may load only its own files, images from them or from data:
// URLs, and inline styles; it may connect only to the shell's scheme. It
// has no inline script, so the policy carries no script hash.
std::string contentSecurityPolicy() {
  return "default-src 'self'; connect-src " + std::string(kAppScheme) +
         ":; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
}

Result<void> checkURL(const char* url) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return Failf("parse url {:?}: {}", url, text);
  }
  g_uri_unref(uri);
  return Ok();
}

}  // namespace

std::string AppOrigin() { return std::string(kAppScheme) + "://" + std::string(kAppHost); }

std::string AppContext::StartURL() const { return devURL ? *devURL : AppOrigin() + window.page; }

Result<AppContext> BuildAppContext() {
  auto version = ParseSemver(kAppVersion);
  if (!version) return Fail("application version", version.error());
  AppContext ctx;
  ctx.productName = "Holvane";
  ctx.identifier = "app.holvane.desktop";
  ctx.package = {
      .name = "Holvane",
      .version = *version,
      .authors = "Holvane",
      .description = "Holvane desktop client",
      .packageName = "holvane-desktop",
  };
  ctx.window = {
      .label = std::string(kMainWindowLabel),
      .title = "Holvane",
      .page = std::string(kPageDocument),
      .width = kWindowWidth,
      .height = kWindowHeight,
      .minWidth = kWindowMinWidth,
      .minHeight = kWindowMinHeight,
      .decorations = false,
      .resizable = true,
      .focus = true,
  };
  ctx.contentSecurityPolicy = contentSecurityPolicy();
  if (kDevelopmentBuild) {
    if (auto ok = checkURL(kDevelopmentURL); !ok) return Fail("development server", ok.error());
    ctx.devURL = kDevelopmentURL;
  }
  ctx.externalProgram = std::string(kBridgeProgram);
  ctx.deepLinkSchemes = {std::string(kDeepLinkScheme)};
  ctx.updater = {.endpoint = kUpdaterEndpoint, .publicKey = kUpdaterPublicKey};
  // Another update server for this process (make run's stand-in, a test's):
  // only whoever sets the program's environment can name one, never the
  // page or a link, and whatever it offers must still be signed with the
  // key below, so it can withhold an update but never bring one in.
  if (const char* endpoint = g_getenv("HOLVANE_UPDATER_ENDPOINT"); endpoint != nullptr && *endpoint != '\0') {
    ctx.updater.endpoint = endpoint;
  }
#if HOLVANE_DESKTOP_TESTING
  // Test builds only: the tests' own signing key. A release build trusts
  // the key of its build settings alone.
  if (const char* key = g_getenv("HOLVANE_UPDATER_PUBKEY"); key != nullptr && *key != '\0') {
    ctx.updater.publicKey = key;
  }
#endif
  if (auto ok = checkURL(ctx.updater.endpoint.c_str()); !ok) return Fail("updater endpoint", ok.error());
  ctx.icon = WindowIcon();
  return ctx;
}

}  // namespace holvane::desktop
