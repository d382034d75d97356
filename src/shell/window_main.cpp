// The window module's entry: GTK's start, the application, the window and
// GTK's main loop. Built into kelvo-launcher-window.so with window.cpp; the
// shell loads it only when a window opens.

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/application.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/icon.hpp"
#include "shell/window.hpp"
#include "shell/window_module.hpp"

namespace kelvo::shell {
namespace {

int fail_start(const Error& e) {
  std::fprintf(stderr, "kelvo-launcher: %s\n", e.message.c_str());
  return 1;
}

// Declaration order matters: application comes before window, so on an early return the window is
// destroyed first. When GTK's start or setup fails, this returns 1 without calling running or
// closed, so the shell cannot count on closed after a failed start.
int run_window(WindowStart& start) {
  const auto& context = start.context;
  // Set before GTK starts, since GDK takes the window's default class from the program name.
  g_set_prgname(context->identifier.c_str());
  g_set_application_name(context->product_name.c_str());
  GError* error = nullptr;
  // GTK can fail without setting a GError when there is no display, hence the null check below.
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "error while running Kelvo Launcher: %s\n",
                 error != nullptr ? error->message : "no display could be opened");
    if (error) g_error_free(error);
    return 1;
  }
  set_default_window_icon(context->default_icon, 32);

  app::Application application;
  auto window = Window::create(application, context, start.deep_links, std::move(start.scripted));
  if (auto s = application.setup(true); !s.has_value()) return fail_start(s.error());
  application.sweep_leftovers_in_background();
  window->set_icon(draw_icon(64), 64);
  if (auto data = application.handle().resolve_launcher_data_folder(); data.has_value())
    window->set_asset_scope(AssetScope(*data, context->security.asset_scope));
  // The callback holds a bare pointer, valid until window.reset() below; closed runs before that,
  // so the shell can drop the callback first.
  Window* w = window.get();
  if (start.running) start.running(application.handle().events(), [w] { w->present_from_any_thread(); });
  // The plus turns the lambda into the plain function pointer GLib takes. GLib runs it from the
  // main loop, not inside the signal handler, so it may call GTK.
  auto quit = +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGINT, quit, nullptr);
  g_unix_signal_add(SIGTERM, quit, nullptr);
#ifdef KELVO_BUILD_TESTS
  if (const char* probe = std::getenv("KELVO_TEST_WINDOW_PROBE")) {
    const char* value = std::getenv("KELVO_TEST_WINDOW_PROBE_VALUE");
    window->run_test_probe(probe, value ? value : "");
  }
  if (const char* driver = std::getenv("KELVO_TEST_WINDOW_DRIVER"); driver != nullptr && *driver == '1')
    window->run_test_driver();
#endif
  window->show();
  gtk_main();
  if (start.closed) start.closed();
  window.reset();
  return 0;
}

}  // namespace
}  // namespace kelvo::shell

extern "C" __attribute__((visibility("default"))) int kelvo_window_main(kelvo::shell::WindowStart* start) {
  return kelvo::shell::run_window(*start);
}
