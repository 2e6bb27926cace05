// "Another application" for the real-window tests, as a small X client:
//
//   holvane-x11-probe close <window>      asks the window to close as the
//                                         window manager does (WM_DELETE_WINDOW)
//   holvane-x11-probe grab <shortcut>     grabs the shortcut's key on the root
//                                         window (every lock state) and holds
//                                         it until standard input ends;
//                                         prints "grabbed", or "taken" and
//                                         exits 3 when another client holds it
//
// The display is $DISPLAY. Exit status 2: bad usage or no display.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shortcut/accelerator.h"
#include "shortcut/x11_keys.h"

namespace {

int lastError = 0;

int recordError(Display*, XErrorEvent* event) {
  lastError = event->error_code;
  return 0;
}

int closeWindow(Display* display, const char* id) {
  Window window = std::strtoul(id, nullptr, 0);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  return lastError == 0 ? 0 : 1;
}

int grab(Display* display, const char* text) {
  auto accelerator = holvane::desktop::ParseAccelerator(text);
  if (!accelerator) {
    std::fprintf(stderr, "%s\n", accelerator.error().Text().c_str());
    return 2;
  }
  auto plan = holvane::desktop::PlanKeyGrab(display, *accelerator);
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().Text().c_str());
    return 2;
  }
  Window root = DefaultRootWindow(display);
  for (unsigned state : plan->states)
    XGrabKey(display, plan->keycode, state, root, False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  if (lastError == BadAccess) {
    std::printf("taken\n");
    return 3;
  }
  if (lastError != 0) return 1;
  std::printf("grabbed\n");
  std::fflush(stdout);
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: holvane-x11-probe close <window> | grab <shortcut>\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(recordError);
  std::string command = argv[1];
  int status = 2;
  if (command == "close") status = closeWindow(display, argv[2]);
  if (command == "grab") status = grab(display, argv[2]);
  XCloseDisplay(display);
  return status;
}
