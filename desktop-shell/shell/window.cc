/*
 * Builds the main GTK window and brings it to the front. The web view fills an overlay, and four
 * event boxes lie over its borders: pointer motion on one sets a resize cursor, a primary press
 * hands a resize drag to the window manager. Each strip carries its side as object data, from
 * which the handlers work out the edge under the pointer. The window keeps the list of strips, and
 * its state handler walks that list to hide or show them.
 */
#include "shell/window.h"

#include <gdk/gdkx.h>

#include <string>

#include "shell/constants.h"
#include "shell/icon.h"

namespace holvane::desktop {

namespace {

// Stored in a strip's object data as an integer in a pointer. kTop is 0, a null pointer, which is
// also what g_object_get_data gives when nothing was set, so edgeOfEvent reads both as the top.
enum class Side { kTop, kBottom, kLeft, kRight };

// The edge under the pointer at `along` pixels along a strip of `length`:
// near either end it is the corner.
GdkWindowEdge edgeAt(Side side, double along, int length) {
  // With a corner of 10 and a length of 100, 9 is the first corner, 10 to 90 the plain edge and 91
  // the last corner. On a strip shorter than two corners both tests can hold, and the first one
  // wins.
  bool first = along < kResizeCorner;
  bool last = along > length - kResizeCorner;
  // Neighbouring strips overlap where they meet, and both name the same corner there: the start of
  // the top strip and the start of the left one are both north-west.
  switch (side) {
    case Side::kTop:
      return first ? GDK_WINDOW_EDGE_NORTH_WEST : last ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH;
    case Side::kBottom:
      return first ? GDK_WINDOW_EDGE_SOUTH_WEST : last ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH;
    case Side::kLeft:
      return first ? GDK_WINDOW_EDGE_NORTH_WEST : last ? GDK_WINDOW_EDGE_SOUTH_WEST : GDK_WINDOW_EDGE_WEST;
    case Side::kRight:
      return first ? GDK_WINDOW_EDGE_NORTH_EAST : last ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_EAST;
  }
  // Reached only by a value outside the enum, since the cases above cover each side.
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// The names are the CSS cursor names, which gdk_cursor_new_from_name looks up in the cursor theme.
const char* cursorFor(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
  }
  return "default";
}

GdkWindowEdge edgeOfEvent(GtkWidget* strip, double x, double y) {
  auto side = static_cast<Side>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(strip), "holvane-side")));
  bool horizontal = side == Side::kTop || side == Side::kBottom;
  // Read at each event, because the strip grows and shrinks with the window and the far corner
  // moves with it.
  int length = horizontal ? gtk_widget_get_allocated_width(strip) : gtk_widget_get_allocated_height(strip);
  return edgeAt(side, horizontal ? x : y, length);
}

gboolean onStripMotion(GtkWidget* strip, GdkEventMotion* event, gpointer) {
  GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(event->window),
                                               cursorFor(edgeOfEvent(strip, event->x, event->y)));
  // The cursor is null when the theme lacks the name; the GDK window then shows its parent's
  // cursor. GDK takes its own reference, so ours is dropped right after.
  gdk_window_set_cursor(event->window, cursor);
  if (cursor != nullptr) g_object_unref(cursor);
  return FALSE;
}

gboolean onStripPress(GtkWidget* strip, GdkEventButton* event, gpointer window) {
  // A double click also arrives as GDK_2BUTTON_PRESS after the plain presses; the type test keeps
  // it from starting another drag.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  // The window manager follows the pointer from here on, so it gets root coordinates, not those
  // within the strip, along with the button and time of the press that began the drag.
  gtk_window_begin_resize_drag(GTK_WINDOW(window), edgeOfEvent(strip, event->x, event->y),
                               static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

// An input-only strip along one side, above the view.
GtkWidget* resizeStrip(GtkWindow* window, Side side) {
  GtkWidget* strip = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
  gtk_event_box_set_above_child(GTK_EVENT_BOX(strip), TRUE);
  gtk_widget_add_events(strip, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_object_set_data(G_OBJECT(strip), "holvane-side", GINT_TO_POINTER(static_cast<int>(side)));
  bool horizontal = side == Side::kTop || side == Side::kBottom;
  // Only the thickness is fixed; -1 leaves the length open, and the FILL alignment below stretches
  // it. The top strip is thus kResizeEdge high, spans the full width and sits at the vertical
  // start.
  gtk_widget_set_size_request(strip, horizontal ? -1 : kResizeEdge, horizontal ? kResizeEdge : -1);
  gtk_widget_set_halign(strip, side == Side::kLeft    ? GTK_ALIGN_START
                               : side == Side::kRight ? GTK_ALIGN_END
                                                      : GTK_ALIGN_FILL);
  gtk_widget_set_valign(strip, side == Side::kTop      ? GTK_ALIGN_START
                               : side == Side::kBottom ? GTK_ALIGN_END
                                                       : GTK_ALIGN_FILL);
  g_signal_connect(strip, "motion-notify-event", G_CALLBACK(onStripMotion), nullptr);
  g_signal_connect(strip, "button-press-event", G_CALLBACK(onStripPress), window);
  return strip;
}

// A maximized or full-screen window cannot be resized: its strips go, so
// they take nothing from the page's edges.
gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer strips) {
  // Tests the whole new state, not what changed, so events for other changes, such as focus, just
  // set the same visibility again. Going from maximized straight to full-screen keeps the strips
  // hidden.
  bool fixed = (event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
  for (GList* l = static_cast<GList*>(strips); l != nullptr; l = l->next) {
    gtk_widget_set_visible(GTK_WIDGET(l->data), !fixed);
  }
  return FALSE;
}

// The window and the view in the page's background before the page has
// drawn anything: the window under the view (GTK's theme would paint it
// light grey) and the view itself (white until its first frame).
void paintPageBackground(GtkWindow* window, WebKitWebView* view) {
  GdkRGBA colour{};
  // The std::string gives GDK a terminated copy of the colour, which lives until the end of this
  // statement.
  gdk_rgba_parse(&colour, std::string(kPageBackground).c_str());
  webkit_web_view_set_background_color(view, &colour);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: " + std::string(kPageBackground) + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), static_cast<gssize>(rule.size()), nullptr);
  // The provider is added to this window's own style context, so the rule does not reach other
  // windows, and application priority puts it above the theme. The context holds its own
  // reference, hence the unref below.
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

// The icon must hold kIconSize rows of kIconSize RGBA pixels, 4 bytes each with no padding between
// rows, since the row stride is given as kIconSize * 4.
GtkWindow* CreateMainWindow(const AppContext& context, WebKitWebView* view) {
  const WindowConfig& config = context.window;
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.minWidth;
  geometry.min_height = config.minHeight;
  // Only the minimum size is marked as set; GTK ignores the zeros in the other geometry fields.
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_focus_on_map(window, config.focus);
  paintPageBackground(window, view);

  // The icon's pixels stay where they are, in the program's constant data.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                             kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);

  GtkWidget* overlay = gtk_overlay_new();
  // As the overlay's main child the view takes the whole area; the strips are laid over it and
  // take no space from it.
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  GList* strips = nullptr;
  for (Side side : {Side::kTop, Side::kBottom, Side::kLeft, Side::kRight}) {
    GtkWidget* strip = resizeStrip(window, side);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), strip);
    strips = g_list_prepend(strips, strip);
  }
  // The window frees the list nodes when it goes; the strips themselves belong to the overlay. The
  // state handler below holds the same list head, so replacing or freeing this data earlier would
  // leave it with a dangling pointer.
  g_object_set_data_full(G_OBJECT(window), "holvane-strips", strips, reinterpret_cast<GDestroyNotify>(g_list_free));
  g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), strips);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  return window;
}

void ShowMainWindow(const AppContext& context, GtkWindow* window, WebKitWebView* view) {
  gtk_widget_show_all(GTK_WIDGET(window));
  // Makes the view the focus widget within the window, so typed keys go to the page. Whether the
  // window itself becomes the active one is a separate matter, left to the line below.
  gtk_widget_grab_focus(GTK_WIDGET(view));
  if (context.window.focus) PresentWindow(window);
}

void PresentWindow(GtkWindow* window) {
  // With the X server's time, window managers that prevent focus stealing
  // still let the window come forward at the user's request.
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  // There is no GdkWindow before the window is realized, and the X call fits only the X11 backend.
  // In both cases, as under Wayland, the time stays GDK_CURRENT_TIME.
  if (gdkWindow != nullptr && GDK_IS_X11_WINDOW(gdkWindow)) time = gdk_x11_get_server_time(gdkWindow);
  gtk_window_present_with_time(window, time);
}

}  // namespace holvane::desktop
