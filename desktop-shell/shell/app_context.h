// The application context: the desktop application's whole configuration,
// compiled in and immutable. Start-up builds it once, on a thread of its
// own, and hands it to the shell, which owns it until the process ends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/semver.h"

namespace holvane::desktop {

struct PackageInfo {
  std::string name;
  Semver version;
  std::string authors;
  std::string description;
  std::string packageName;
};

struct WindowConfig {
  std::string label;
  std::string title;
  // Key of the page's document in the embedded files.
  std::string page;
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  bool decorations = false;
  bool resizable = true;
  bool focus = true;
};

struct UpdaterConfig {
  // An HTTPS URL ending in /downloads/latest.json.
  std::string endpoint;
  // Base64 of the minisign public key file, 152 characters.
  std::string publicKey;
};

struct AppContext {
  std::string productName;
  std::string identifier;
  PackageInfo package;
  WindowConfig window;
  // Sent with every file of the embedded page.
  std::string contentSecurityPolicy;
  // Development builds only: the page comes from this server.
  std::optional<std::string> devURL;
  // The program started beside the application's executable.
  std::string externalProgram;
  std::vector<std::string> deepLinkSchemes;
  UpdaterConfig updater;
  // 32 x 32 RGBA, in the program's constant data.
  std::span<const uint8_t> icon;

  // The URL the window loads first.
  std::string StartURL() const;
};

// The application's own origin ("holvane-app://localhost").
std::string AppOrigin();

// Fails only for a defect of the build: a version or URL that does not parse.
Result<AppContext> BuildAppContext();

}  // namespace holvane::desktop
