#pragma once
// The running application: the handle (events, shared state, runtime), the
// command table and the dispatcher, and the start-up hook. Every door (the
// window, the headless bridge, the terminal) builds one Application.

#include <chrono>
#include <filesystem>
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

  // Sweeps what killed jobs left in the data folder (see
  // `sweep_launcher_temporaries`) on the blocking pool, so start-up never
  // waits for it. The window and the headless door call it after `setup`;
  // `invoke` does not, so one command from the terminal stays fast.
  void sweep_leftovers_in_background();

 private:
  std::unique_ptr<AppHandle> handle_;
  std::shared_ptr<const CommandTable> table_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// The launcher's temporaries (the fs marker in their names) that no live job
// holds and that are older than `min_age`, removed from the folders jobs
// write them to: the data folder itself (stores and settings), every folder
// of `minecraft` (downloads and natives staging) and the instances with their
// section folders (imports, metadata, icons), and the staging folders of pack
// jobs in `instances` (those at least modpacks::kStagingSweepMinAge old when
// `min_age` is longer), and the folders each feature stages in (its row's
// staging column: held staging that no job holds any more at any age, other
// temporaries older than `min_age`). Worlds inside a section are not walked.
// Answers how many went.
std::size_t sweep_launcher_temporaries(const std::filesystem::path& data, std::chrono::seconds min_age);

// The terminal door: `kelvo-launcher invoke NAME 'JSON'`. Prints every event
// sent meanwhile and then the answer as JSON lines; returns 0 on success, 1
// on a command error, 2 on bad usage.
int run_invoke(const std::vector<std::string>& args);

// Scheme registration is provided by the shell when it is built; the hook
// calls it through this seam so the app library never depends on the shell.
void set_scheme_registrar(std::function<Status()> fn);

}  // namespace kelvo::app
