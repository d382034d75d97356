#pragma once
// The running application: the handle (events, shared state, runtime), the
// command table and the dispatcher, and the start-up hook. Every door (the
// window, the headless bridge, the terminal) builds one Application.

#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/command.hpp"

namespace kelvo::app {

class Application {
 public:
  Application();
  ~Application();

  AppHandle& handle() { return *handle_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  const CommandTable& table() const { return *table_; }

  // The start-up hook, run once before the first window shows. In order:
  // registers the deep-link scheme (when `register_scheme` is set), resolves
  // the launcher data folder and creates its `skins` folder, then starts the
  // features in the order of the feature list (which registers their shared
  // states). Any error aborts start-up.
  Status setup(bool register_scheme);

 private:
  std::unique_ptr<AppHandle> handle_;
  std::shared_ptr<const CommandTable> table_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// The terminal door: `kelvo-launcher invoke NAME 'JSON'`. Prints every event
// sent meanwhile and then the answer as JSON lines; returns 0 on success, 1
// on a command error, 2 on bad usage.
int run_invoke(const std::vector<std::string>& args);

// Scheme registration is provided by the shell when it is built; the hook
// calls it through this seam so the app library never depends on the shell.
void set_scheme_registrar(std::function<Status()> fn);

}  // namespace kelvo::app
