/*
 * Derives both paths afresh from the calling process's environment, so daemon and client meet only
 * where their variables or fallbacks agree.
 */
#include "ipc/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "wg/keypair.h"

namespace holvane::ipc {

namespace fs = std::filesystem;

namespace {

// Unset and set-but-empty both give "", so callers fall back either way.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string homeDir() {
  if (std::string home = env("HOME"); !home.empty()) return home;
  // The real uid, not the effective one, picks the home.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

}  // namespace

std::string DefaultSocketPath() {
  if (std::string runtime = env("XDG_RUNTIME_DIR"); !runtime.empty()) {
    // Normalizes the text only, resolving no symlinks: "/run//u/" gives "/run/u/holvaned.sock".
    return (fs::path(runtime) / kSocketFileName).lexically_normal().string();
  }
  return (fs::path(wg::DefaultStateDir()) / kSocketFileName).lexically_normal().string();
}

std::string DefaultKeyPath() {
  if (std::string config = env("XDG_CONFIG_HOME"); !config.empty()) {
    return (fs::path(config) / "holvane" / kKeyFileName).lexically_normal().string();
  }
  std::string home = homeDir();
  // Relative, so it depends on the working directory.
  if (home.empty()) return kKeyFileName;
  return (fs::path(home) / ".config" / "holvane" / kKeyFileName).lexically_normal().string();
}

}  // namespace holvane::ipc
