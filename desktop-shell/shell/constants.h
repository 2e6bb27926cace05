// The desktop shell's fixed values, each with why it has its value.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace holvane::desktop {

// The label of the one window; the page and the capability rules name it.
inline constexpr std::string_view kMainWindowLabel = "main";

// The scheme the embedded page is served from. It is not the deep-link
// scheme "holvane": links of that scheme come from outside and must never
// be loaded as the application's own page.
inline constexpr std::string_view kAppScheme = "holvane-app";
inline constexpr std::string_view kAppHost = "localhost";
// The page's document, and the folder of the embedded files in the program's
// resources (GResource paths; the file list is made by the build).
inline constexpr std::string_view kPageDocument = "/index.html";
inline constexpr std::string_view kPageResourcePrefix = "/app/holvane/desktop/page";

// The deep-link scheme the application is started with (sign-in and invites).
inline constexpr std::string_view kDeepLinkScheme = "holvane";

// The script message handler the page posts its commands to, and the DOM
// event the shell's notifications arrive as (the page's transport.ts).
inline constexpr std::string_view kMessageHandlerName = "holvane";
inline constexpr std::string_view kNotificationEventName = "holvane:shell";
// The script an answer runs in the page before it is made (transport.h):
// its result only tells the JavaScript context WebKit replies with, so it
// is the smallest script that has one, and it changes nothing.
inline constexpr std::string_view kReplyContextProbe = "0";
// The window property the launch token is injected as.
inline constexpr std::string_view kTokenProperty = "__HOLVANE_SHELL_TOKEN__";
// Random bytes in one launch token: guessing 128 bits is out of reach.
inline constexpr size_t kTokenBytes = 16;

// The external program the shell starts (beside its own executable).
inline constexpr std::string_view kBridgeProgram = "holvane-desktop-bridge";

// The window's size in logical pixels; the page's layout needs the minimum.
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 920;
inline constexpr int kWindowMinHeight = 620;
// What the window and its web view paint until the page paints itself: the
// page's own background (its theme's base-300, the colour of its splash),
// so that a web process that starts slowly shows no light frame first.
inline constexpr std::string_view kPageBackground = "#04060b";
// Width of the native resize edges along the undecorated window's border:
// wide enough to hit, narrow enough to take nothing from the page.
inline constexpr int kResizeEdge = 6;
// A corner's grip reaches this far along each side.
inline constexpr int kResizeCorner = 16;

// Folder (in the user's data and cache folders) of the web view's persistent
// data: local storage (the voice preferences) survives restarts there.
inline constexpr std::string_view kDataFolderName = "holvane-desktop";

// The single-instance channel: a folder in $XDG_RUNTIME_DIR (else a folder
// named by uid in the temporary folder) holding the socket and its lock.
inline constexpr std::string_view kInstanceFolderName = "holvane-desktop";
// Without $XDG_RUNTIME_DIR, the folder of the channel when the one in the
// shared temporary folder is refused (another user may make that name
// first): in the user's cache folder, where no one else can.
inline constexpr std::string_view kInstanceFallbackFolderName = "holvane-desktop-instance";
inline constexpr std::string_view kInstanceSocketName = "instance.sock";
inline constexpr std::string_view kInstanceLockName = "instance.lock";
// A second start's message: its working directory and arguments. Far above
// any real command line of this program, small enough that a hostile
// client cannot make the first instance hold much.
inline constexpr size_t kInstanceMessageMax = 64 * 1024;
// How long either side waits for the other before giving up: a first
// instance that is starting (lock taken, socket not yet listening), or a
// peer that connects and then stalls.
inline constexpr std::chrono::milliseconds kInstanceWait{5000};

// Global shortcuts the page may hold at once: push-to-talk needs one; a
// few more leave room, while a page still cannot grab half the keyboard.
inline constexpr size_t kMaxGlobalShortcuts = 4;

// Stack of the thread that builds the application context.
inline constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

// Exit status of every fatal start-up failure.
inline constexpr int kFatalExitStatus = 101;

}  // namespace holvane::desktop
