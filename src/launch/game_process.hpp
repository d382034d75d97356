#pragma once
// The end of a launch: the game's Java process, its launch log and the
// monitor that reports how it ended, plus the status records the window
// follows ("launch-status") and the launch's answer.
//
// The game starts in a session of its own (no controlling terminal, its own
// process group, standard input /dev/null) with the instance folder as its
// working folder, as the child of the log relay (log_relay.hpp), a process of
// the launcher's own binary in yet another session. Its standard output and
// error share one pipe; the relay copies each line into
// `logs/latest-kelvo-launch.log`, emptied at each launch, except that a line
// carrying a credential (the account's access token, or what the crash-help
// redaction replaces whole) is written as "[Sensitive log line redacted]". So
// no token ever rests in the log, which crash help, shared instances and
// support requests read. The log and the crash help outlive the launcher:
// the relay keeps copying when the launcher dies and then saves crash help
// itself.
//
// The monitor runs on a thread of its own (AppHandle::spawn_thread, so a
// long game never holds a pool thread) until the relay reports the game's
// end: it releases the instance lease, captures the shared settings after
// exit code 0 or saves crash help after any other, and sends the end object.
// Shutdown joins that thread: a launcher closed while a game runs stays until
// the game ends and its end has been recorded (`invoke launch_instance`
// prints the end).
//
// Exit value of a game killed by a signal: 128 + the signal number (SIGKILL
// gives 137, SIGSEGV 139), as shells report it. It counts as an abnormal exit
// and gets crash help.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "diagnostics/repair_guard.hpp"
#include "instances/shared_settings.hpp"
#include "platform/process.hpp"

namespace kelvo::launch {

inline constexpr std::string_view kLaunchStatusEvent = "launch-status";
inline constexpr std::string_view kSettingsWarningEvent = "minecraft-settings-warning";
inline constexpr std::string_view kLogsFolder = "logs";
inline constexpr std::string_view kLaunchLogName = "latest-kelvo-launch.log";
inline constexpr std::string_view kCrashHelpFileName = ".kelvo-crash-help.json";
inline constexpr std::string_view kClosedNormally = "Minecraft closed normally";
inline constexpr std::string_view kClosedWithError = "Minecraft closed with an error. Check the instance log.";
inline constexpr std::string_view kMonitoringStopped = "Minecraft process monitoring stopped unexpectedly";

// "launch-status" for "preparing", "running" and "failed":
//   {"instanceId": "survival", "status": "running", "detail": "Minecraft is running", "exitCode": null}
struct LaunchStatusEvent {
  std::string instanceId;
  std::string status;
  std::string detail;
  std::optional<std::int32_t> exitCode;
};
json::Json to_json(const LaunchStatusEvent& event);

// Sends one "launch-status"; a failed send is ignored.
void emit_launch_status(events::EventSink& events, std::string_view instance_id,
                        std::string_view status, std::string_view detail,
                        std::optional<std::int32_t> exit_code = std::nullopt);

// The end of a game, keys in alphabetical order:
//   {"crashHelp": {...} | null, "detail": "...", "exitCode": 1, "instanceId": "survival", "status": "exited"}
json::Json launch_end_event(std::string_view instance_id, std::int32_t exit_code,
                            const json::Json& crash_help);

// The answer of a successful launch:
//   {"pid": 4242, "versionId": "fabric-loader-0.15.11-1.20.1", "loader": "fabric", "logPath": "/…/latest-kelvo-launch.log"}
struct LaunchResult {
  std::uint32_t pid = 0;
  std::string versionId;
  std::string loader;
  std::string logPath;
};
json::Json to_json(const LaunchResult& result);

// What one game start needs.
struct GameLaunch {
  std::string progress_id;
  std::string instance_id;
  std::string game_version;
  std::string loader;
  std::filesystem::path instance_dir;
  std::filesystem::path java;
  std::vector<std::string> jvm_arguments;
  std::string main_class;
  std::vector<std::string> game_arguments;
  // Texts that must never reach the log (the access token); a line holding
  // one is redacted whole. Empty texts are ignored.
  std::vector<std::string> secrets;
};

struct StartedGame {
  std::uint32_t pid = 0;
  std::filesystem::path log_path;
};

// A log relay started before its game is known, so its own start (a
// second process of this program, which maps and relocates its libraries)
// runs while the launch checks the game files. It waits on its input for
// the game; one dropped unused is ended and waited for.
class PendingRelay {
 public:
  PendingRelay() = default;
  PendingRelay(PendingRelay&&) noexcept = default;
  PendingRelay& operator=(PendingRelay&& other) noexcept;
  ~PendingRelay();

  // A relay working in `cwd` (the instance folder); none when it cannot be
  // started now, and start_game_process then starts one itself and says
  // why when that fails too.
  static PendingRelay start(const std::filesystem::path& cwd);

  bool started() const { return process_ != nullptr; }
  int pid() const { return process_ ? process_->pid() : -1; }
  // The relay, for a game in `cwd`; nothing when none was started or it
  // works elsewhere (the relay left is ended).
  std::unique_ptr<platform::Process> take(const std::filesystem::path& cwd);

 private:
  void end();
  std::unique_ptr<platform::Process> process_;
  std::filesystem::path cwd_;
};

// Creates the logs folder and empties the launch log, removes stale crash
// help, starts the game through the log relay (progress 98 "Starting
// Minecraft", then 100 and the status "running"; the answer's pid is the
// game's) and hands the relay, the lease and the settings session to the
// monitor. Failures: "The Minecraft log folder could not be created.", "The
// Minecraft log file could not be created.", "Minecraft could not be
// started." (the lease and session are then dropped here).
// `relay`, when it was started for the instance folder, is the one used.
Result<StartedGame> start_game_process(AppHandle& app, GameLaunch launch,
                                       diagnostics::InstanceActivityGuard lease,
                                       std::optional<instances::SharedSettingsSession> session,
                                       PendingRelay relay = {});

// What the launch log receives for one line of the game's output: the line
// itself, or "[Sensitive log line redacted]".
std::string launch_log_line(std::string_view line, std::span<const std::string> secrets);

}  // namespace kelvo::launch
