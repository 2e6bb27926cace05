// "Another application" for the real-window tests, and the screen of a
// display without a monitor for make run, as a small X client:
//
//   holvane-x11-probe close <window>      asks the window to close as the
//                                         window manager does (WM_DELETE_WINDOW)
//   holvane-x11-probe grab <shortcut>     grabs the shortcut's key on the root
//                                         window (every lock state) and holds
//                                         it until standard input ends;
//                                         prints "grabbed", or "taken" and
//                                         exits 3 when another client holds it
//   holvane-x11-probe shot <file.png>     writes the root window's picture
//
// The display is $DISPLAY. Exit status 2: bad usage or no display.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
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

// The root window as a PNG, pixel by pixel from the server's image (whatever
// its visual's masks; a display without a monitor is small enough).
int shot(Display* display, const char* path) {
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return 1;
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attributes.width, attributes.height);
  guchar* pixels = gdk_pixbuf_get_pixels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  auto channel = [](unsigned long pixel, unsigned long mask) {
    if (mask == 0) return guchar{0};
    int shift = __builtin_ctzl(mask);
    unsigned long max = mask >> shift;
    return static_cast<guchar>(((pixel & mask) >> shift) * 255 / max);
  };
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      guchar* out = pixels + y * stride + x * 3;
      out[0] = channel(pixel, image->red_mask);
      out[1] = channel(pixel, image->green_mask);
      out[2] = channel(pixel, image->blue_mask);
    }
  }
  XDestroyImage(image);
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(picture, path, "png", &error, nullptr);
  g_object_unref(picture);
  if (!saved) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: holvane-x11-probe close <window> | grab <shortcut> | shot <file.png>\n");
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
  if (command == "shot") status = shot(display, argv[2]);
  XCloseDisplay(display);
  return status;
}
