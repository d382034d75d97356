// A drag from another program, for the window tests: shows a small window
// offering one file (text/uri-list) at the screen's top-left corner, then
// moves the pointer with XTest from it to the point (X, Y), pressing button
// 1 on the way and releasing it there, as a person dragging a file from a
// file manager would.
//
//   kelvo_drag_source FILE X Y
//
// Exits 0 once the drag has ended (accepted or refused), 1 when it never
// started within 10 s, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/extensions/XTest.h>

namespace {

struct Drag {
  std::string uri;
  int target_x = 0, target_y = 0;
  int step = 0;
  bool started = false;
  int status = 1;
  Display* display = nullptr;
};

constexpr int kSourceX = 20, kSourceY = 20, kSourceSize = 60;
constexpr int kSteps = 24;

gboolean advance(gpointer data) {
  auto* d = static_cast<Drag*>(data);
  const int from_x = kSourceX + kSourceSize / 2, from_y = kSourceY + kSourceSize / 2;
  if (d->step == 0) {
    XTestFakeMotionEvent(d->display, -1, from_x, from_y, CurrentTime);
  } else if (d->step == 1) {
    XTestFakeButtonEvent(d->display, 1, True, CurrentTime);
  } else if (d->step < 2 + kSteps) {
    // Small steps: GTK starts the drag past its threshold, and the target
    // sees a series of positions as with a real hand.
    double t = static_cast<double>(d->step - 1) / kSteps;
    int x = from_x + static_cast<int>((d->target_x - from_x) * t);
    int y = from_y + static_cast<int>((d->target_y - from_y) * t);
    XTestFakeMotionEvent(d->display, -1, x, y, CurrentTime);
  } else if (d->step < 2 + kSteps + 6) {
    // A few wiggles over the target so it answers the last position.
    XTestFakeMotionEvent(d->display, -1, d->target_x + (d->step % 2), d->target_y, CurrentTime);
  } else if (d->step == 2 + kSteps + 6) {
    XTestFakeButtonEvent(d->display, 1, False, CurrentTime);
  } else {
    XFlush(d->display);
    return G_SOURCE_REMOVE;
  }
  XFlush(d->display);
  ++d->step;
  return G_SOURCE_CONTINUE;
}

void give_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
  auto* d = static_cast<Drag*>(p);
  char* uris[2] = {d->uri.data(), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kelvo_drag_source FILE X Y\n");
    return 2;
  }
  gdk_set_allowed_backends("x11");
  gtk_init(nullptr, nullptr);
  Drag drag;
  GFile* file = g_file_new_for_path(argv[1]);
  char* uri = g_file_get_uri(file);
  drag.uri = uri;
  g_free(uri);
  g_object_unref(file);
  drag.target_x = std::atoi(argv[2]);
  drag.target_y = std::atoi(argv[3]);
  drag.display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(window), kSourceX, kSourceY);
  gtk_window_set_default_size(GTK_WINDOW(window), kSourceSize, kSourceSize);
  GtkWidget* box = gtk_event_box_new();
  gtk_widget_set_size_request(box, kSourceSize, kSourceSize);
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry targets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(&give_uri), &drag);
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer p) {
                     static_cast<Drag*>(p)->started = true;
                   }),
                   &drag);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer p) {
                     static_cast<Drag*>(p)->status = 0;
                     // Let the last messages reach the target before leaving.
                     g_timeout_add(300, +[](gpointer) -> gboolean {
                       gtk_main_quit();
                       return G_SOURCE_REMOVE;
                     }, nullptr);
                   }),
                   &drag);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     g_timeout_add(40, advance, p);
                     return FALSE;
                   }),
                   &drag);
  g_timeout_add_seconds(10, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  if (!drag.started) std::fprintf(stderr, "kelvo_drag_source: the drag never started\n");
  return drag.status;
}
