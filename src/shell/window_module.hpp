#pragma once
// The window module: the GTK + WebKitGTK window lives in a shared library of
// its own (kelvo-launcher-window.so, beside the executable) that the shell
// loads only when a window opens, so the terminal door and headless mode
// never map GTK, WebKit or their libraries. The module resolves the rest of
// the launcher from the executable that loads it.

#include <functional>
#include <memory>

#include "core/error.hpp"
#include "core/events.hpp"
#include "shell/context.hpp"
#include "shell/deep_link.hpp"
#include "shell/dialogs.hpp"

namespace kelvo::shell {

// The module's file name, looked up in the folder of the running executable.
inline constexpr const char* kWindowModuleFile = "kelvo-launcher-window.so";
// Its one entry: `int kelvo_window_main(kelvo::shell::WindowStart*)`.
inline constexpr const char* kWindowModuleEntry = "kelvo_window_main";

// What the shell hands the window: the built context, this start's deep
// links and file-dialog stand-in, and two calls back into the shell.
struct WindowStart {
  std::shared_ptr<const AppContext> context;
  std::shared_ptr<DeepLinks> deep_links;
  std::unique_ptr<ScriptedDialogs> scripted;
  // Once the application runs: its events, and how to raise the window
  // from any thread (for a later start that hands over its command line).
  std::function<void(events::EventSink& events, std::function<void()> present)> running;
  // When the event loop has ended, before the application winds down.
  std::function<void()> closed;
};

using WindowEntry = int (*)(WindowStart*);

// Loads the module beside the executable and runs the window until it
// closes; the process exit status (1 with a sentence on standard error when
// the module cannot be loaded).
int run_window_module(WindowStart& start);

}  // namespace kelvo::shell
