#include "shell/window_controls.h"

namespace holvane::desktop {

namespace {

constexpr std::string_view kCloseRequested = "window.close_requested";

GdkModifierType buttonMask(guint button) {
  switch (button) {
    case 1:
      return GDK_BUTTON1_MASK;
    case 2:
      return GDK_BUTTON2_MASK;
    case 3:
      return GDK_BUTTON3_MASK;
    case 4:
      return GDK_BUTTON4_MASK;
    case 5:
      return GDK_BUTTON5_MASK;
    default:
      return static_cast<GdkModifierType>(0);
  }
}

}  // namespace

WindowControls::WindowControls(GtkWindow* window, WebKitWebView* view, Transport& transport)
    : window_(window), view_(view), transport_(transport) {
  // Before the view's own handler, which passes the press on to the page.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(onPress), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
}

void WindowControls::AddCommands(CommandTable& commands) {
  commands.Add("window.minimize", [this](const nlohmann::json&, Reply reply) {
    gtk_window_iconify(window_);
    reply.Result(nullptr);
  });
  commands.Add("window.toggle_maximize", [this](const nlohmann::json&, Reply reply) {
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
    reply.Result(nullptr);
  });
  // The page asks right after the press reached it; the window manager then
  // moves the window with the pointer until the button is let go. Without
  // a held button there is nothing to follow.
  commands.Add("window.start_dragging", [this](const nlohmann::json&, Reply reply) {
    if (!held(press_)) {
      reply.Error("window.start_dragging: no pointer button is held");
      return;
    }
    gtk_window_begin_move_drag(window_, static_cast<gint>(press_.button), press_.xRoot, press_.yRoot, press_.time);
    reply.Result(nullptr);
  });
  commands.Add("window.close", [this](const nlohmann::json&, Reply reply) {
    reply.Result(nullptr);
    requestClose();
  });
  // Ends the main loop (the window's "destroy" quits it); nothing native
  // runs after that.
  commands.Add("window.destroy", [this](const nlohmann::json&, Reply reply) {
    reply.Result(nullptr);
    gtk_widget_destroy(GTK_WIDGET(window_));
  });
}

gboolean WindowControls::onPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<WindowControls*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    self->press_ =
        Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
  }
  return FALSE;
}

bool WindowControls::held(const Press& press) const {
  GdkModifierType mask = buttonMask(press.button);
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window_));
  if (mask == 0 || gdkWindow == nullptr) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdkWindow));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return false;
  GdkModifierType state = static_cast<GdkModifierType>(0);
  gdk_window_get_device_position(gdkWindow, pointer, nullptr, nullptr, &state);
  return (state & mask) != 0;
}

void WindowControls::requestClose() { transport_.Notify(kCloseRequested, nullptr); }

gboolean WindowControls::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WindowControls*>(data);
  // FALSE lets the window go (it is destroyed, which ends the main loop).
  if (self->pageGone_) return FALSE;
  self->requestClose();
  return TRUE;
}

void WindowControls::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<WindowControls*>(data)->pageGone_ = true;
}

}  // namespace holvane::desktop
