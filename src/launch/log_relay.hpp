#pragma once
// The launch log's relay: a small process of the launcher's own binary
// (`kelvo-launcher relay-log`, a mode no player types) that starts the game,
// copies the game's output into `logs/latest-kelvo-launch.log` (a line
// carrying a credential redacted whole, as `launch_log_line` says) and reports
// the game's start and end to the launcher on its standard output.
//
// The relay, not the launcher, holds the game's output pipe and is the game's
// parent, so when the launcher dies the log keeps filling to the game's last
// line and the end is still seen: a relay that can no longer report the end
// (its launcher is gone) saves the crash help itself after an abnormal exit.
// The relay leads a session of its own and the game leads another, so a
// terminal or a process group that the launcher loses reaches neither.
//
// Its input, on standard input, one JSON object (then end of input):
//   {"program": "/…/bin/java", "args": ["-Xmx4G", …, "net.minecraft.client.main.Main", …],
//    "cwd": "/…/instances/survival", "log": "/…/instances/survival/logs/latest-kelvo-launch.log",
//    "secrets": ["<access token>"], "gameVersion": "1.20.1", "loader": "fabric",
//    "launchStartNs": 1735250000000000000}
// "cwd" is the instance folder, where a relay saves crash help. Secrets
// travel there, never on a command line another user could read.
//
// Its report, one line each, in this order:
//   "started 4242"                  the game runs with that process id, or
//   "failed <sentence>"             the game could not be started (the relay then ends);
//   "exited <code|-> <signal|->"    the game has ended and all its output is in the log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "diagnostics/crash_help.hpp"
#include "platform/process.hpp"

namespace kelvo::launch {

inline constexpr std::string_view kLogRelayMode = "relay-log";

// What one relay needs.
struct RelayConfig {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::filesystem::path log;
  std::vector<std::string> secrets;
  std::string game_version;
  std::string loader;
  diagnostics::LaunchClock::time_point launch_start;
};

std::string write_relay_config(const RelayConfig& config);
// Strict: every member required, with its type. "The log relay's input is invalid."
Result<RelayConfig> read_relay_config(std::string_view text);

// One report line of the relay (without its line feed).
struct RelayReport {
  enum class Kind { started, failed, exited } kind;
  int pid = 0;                    // started
  std::string message;            // failed
  platform::ExitStatus status;    // exited
};
std::optional<RelayReport> read_relay_report(std::string_view line);

// The relay's mode: reads its input, runs the game to its end and answers the
// process exit code (0 once the game's end was handled).
int run_log_relay();

// The program started as the relay: the running executable, or what a test
// set. Tests whose process is not the launcher point it at the built binary.
std::filesystem::path log_relay_program();
void set_log_relay_program_for_testing(std::filesystem::path program);

}  // namespace kelvo::launch
