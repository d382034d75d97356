#pragma once
// The window `main`: GTK 3 + WebKitGTK 4.1, frameless with its own resize
// edges, showing the embedded UI at the application's own origin. The page
// reaches the bridge through a script-message handler (no network port);
// replies and events from any thread are queued to the GTK main thread.

#include <memory>
#include <optional>
#include <vector>

#include "app/application.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/deep_link.hpp"
#include "shell/dialogs.hpp"

namespace kelvo::shell {

class Window {
 public:
  // Creates the window and its web view (not shown yet). GTK must be
  // initialised, on this thread.
  static std::unique_ptr<Window> create(app::Application& application,
                                        std::shared_ptr<const AppContext> context,
                                        std::shared_ptr<DeepLinks> deep_links,
                                        std::unique_ptr<ScriptedDialogs> scripted);
  ~Window();

  // Sets the 64 x 64 icon of the window (RGBA, rows from the top).
  void set_icon(const std::vector<std::uint8_t>& rgba, int size);
  // Admits local files of the launcher data folder, once it is known.
  void set_asset_scope(AssetScope scope);
  // Loads the first page and shows the window.
  void show();
  // Raises the window; callable from any thread.
  void present_from_any_thread();
#ifdef KELVO_BUILD_TESTS
  // Test builds: once the first page has loaded, reads and then replaces
  // the local-storage value "kelvo-window-probe" with `value`, makes three
  // calls through the page's bridge object (a command, a refused shell
  // command, the version), waits for the UI to render into #root, writes
  // what it saw as JSON to `out_file` and closes the window.
  void run_test_probe(std::string out_file, std::string value);
  // Test builds: answers the requests of a test on standard input (one JSON
  // line each: evaluate a script in the page, resize, take a snapshot, …;
  // see window.cpp) on standard output.
  void run_test_driver();
#endif

  struct Impl;

 private:
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sets the 32 x 32 default icon for windows without their own.
void set_default_window_icon(const std::vector<std::uint8_t>& rgba, int size);

}  // namespace kelvo::shell
