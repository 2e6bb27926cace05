#include "shell/capabilities.h"

#include <algorithm>

namespace holvane::desktop {

namespace {

constexpr CommandGrant kGrants[] = {
    // The application's own command: bridge methods through the bridge child.
    {"bridge_call", true},

    // The title bar, its drag region and the close handling.
    {"window.minimize", true},
    {"window.toggle_maximize", true},
    {"window.start_dragging", true},
    {"window.close", true},
    {"window.destroy", true},
    // Changing the window any other way is the user's, not the page's.
    {"window.create", false},
    {"window.show", false},
    {"window.hide", false},
    {"window.center", false},
    {"window.maximize", false},
    {"window.unmaximize", false},
    {"window.unminimize", false},
    {"window.set_focus", false},
    {"window.request_user_attention", false},
    {"window.start_resize_dragging", false},
    {"window.set_title", false},
    {"window.set_size", false},
    {"window.set_min_size", false},
    {"window.set_max_size", false},
    {"window.set_position", false},
    {"window.set_decorations", false},
    {"window.set_always_on_top", false},
    {"window.set_fullscreen", false},
    {"window.set_icon", false},
    {"window.set_resizable", false},
    {"window.set_closable", false},

    // Links the application was started with (new ones arrive as notifications).
    {"deep_link.current", true},
    // Registering the scheme is the installation's job.
    {"deep_link.register", false},
    {"deep_link.unregister", false},
    {"deep_link.is_registered", false},

    // The push-to-talk key.
    {"shortcut.register", true},
    {"shortcut.unregister", true},
    {"shortcut.is_registered", false},
    {"shortcut.register_all", false},
    {"shortcut.unregister_all", false},

    // Attachments: the open dialog for one file. The page draws its own
    // messages and confirmations.
    {"dialog.open_file", true},
    {"dialog.save", false},
    {"dialog.message", false},
    {"dialog.ask", false},
    {"dialog.confirm", false},

    // Web and mail links in the system's handler; never a path, never a
    // program of the page's choosing.
    {"opener.open_url", true},
    {"opener.open_path", false},
    {"opener.reveal_item_in_dir", false},

    // The restart after an installed update; never an exit.
    {"process.restart", true},
    {"process.exit", false},

    // Programs are the native side's alone (it starts the bridge itself).
    {"child_process.spawn", false},
    {"child_process.execute", false},
    {"child_process.write", false},
    {"child_process.kill", false},

    // In-application updates, and the release of what the native side
    // holds for the page (a found update, downloaded bytes).
    {"updater.check", true},
    {"updater.download", true},
    {"updater.install", true},
    {"resource.release", true},

    // Developer tools are for development builds, through the view's own
    // settings, never on the page's request.
    {"webview.internal_toggle_devtools", false},
};

}  // namespace

std::span<const CommandGrant> CommandGrants() { return kGrants; }

bool IsGranted(std::string_view name) {
  return std::ranges::any_of(kGrants, [&](const CommandGrant& g) { return g.granted && g.name == name; });
}

}  // namespace holvane::desktop
