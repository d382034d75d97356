// Kelvo Launcher entry point: `invoke NAME JSON` is the terminal door,
// `relay-log` the launch log's relay that the launcher starts for a game; any
// other command line starts the window (or, with --headless, the UI and its
// WebSocket bridge on loopback).

#include <cstdio>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/commands.hpp"
#include "core/json.hpp"
#include "launch/log_relay.hpp"
#include "platform/process.hpp"

#ifdef KELVO_HAVE_SHELL
#include "shell/shell.hpp"
#endif

int main(int argc, char** argv) {
  kelvo::platform::ignore_sigpipe();
  kelvo::platform::pin_local_time_zone();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "commands") {
    // The command table (names, kinds, declared arguments), for the check
    // against the window's command map.
    std::printf("%s\n", kelvo::json::to_compact(kelvo::app::build_command_table()->describe()).c_str());
    return 0;
  }
  if (!args.empty() && args[0] == kelvo::launch::kLogRelayMode) {
    // The launch log's relay, started by the launcher for each game.
    return kelvo::launch::run_log_relay();
  }
  if (!args.empty() && args[0] == "invoke") {
    return kelvo::app::run_invoke(std::vector<std::string>(args.begin() + 1, args.end()));
  }
#ifdef KELVO_HAVE_SHELL
  return kelvo::shell::run(argc, argv);
#else
  std::fprintf(stderr, "This build has no window. Use: kelvo-launcher invoke NAME 'JSON'\n");
  return 2;
#endif
}
