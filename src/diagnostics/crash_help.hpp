#pragma once
// Crash help: after a Minecraft launch ends with a non-zero exit code, a
// short diagnosis in plain words is made from the tails of the game's logs and
// of the newest crash reports written since the launch began, together with a
// scan of the instance's mods. The card is saved in the instance as
// `.kelvo-crash-help.json` and served again by `get_minecraft_crash_help`.
//
// The card never holds raw log text: every evidence line has passed
// `redact_sensitive_log_line`.
//
// Sample card (compact on disk):
//   {"title":"Minecraft ran out of memory","explanation":"Java reports …",
//    "confidence":"detected","steps":["Close memory-heavy applications.", …],
//    "mods":["sodium.jar"],"evidence":["java.lang.OutOfMemoryError: Java heap space"],
//    "exitCode":1,"logFiles":["logs/latest-kelvo-launch.log","logs/latest.log"]}

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::diagnostics {

inline constexpr std::string_view kCrashHelpFile = ".kelvo-crash-help.json";
inline constexpr std::uint64_t kCrashLogTailBytes = 393'216;
inline constexpr std::uint64_t kCrashHelpReadCap = 65'536;

// One crash-help card.
struct CrashHelp {
  std::string title;
  std::string explanation;
  std::string confidence;  // "detected", "likely" or "unknown"
  std::vector<std::string> steps;
  std::vector<std::string> mods;      // mod file names, byte order, at most 8
  std::vector<std::string> evidence;  // at most 5 redacted log lines, log order
  std::optional<std::int32_t> exitCode;
  std::vector<std::string> logFiles;  // read files, relative, "/" separators

  bool operator==(const CrashHelp&) const = default;
};

// The clock of launch start times and file modification times.
using LaunchClock = std::chrono::system_clock;

// Builds the card. Never fails: unreadable files are left out and a failed mod
// scan only means no mod is named. Only files modified at or after
// `launch_start` are read (allowing for file-system timestamp granularity);
// game version and loader go unchanged to the mod folder scan.
CrashHelp analyse_minecraft_crash(const std::filesystem::path& instance_dir, LaunchClock::time_point launch_start,
                                  std::string_view game_version, std::string_view loader,
                                  std::optional<std::int32_t> exit_code);

// Runs the analysis, replaces `.kelvo-crash-help.json` in the instance (a
// failure to write is ignored) and answers the card. Blocking: run it on the
// blocking pool. The launch monitor calls it after a non-zero exit, or the
// game's log relay when the launcher that started the game is gone.
CrashHelp save_crash_help(const std::filesystem::path& instance_dir, std::string_view game_version,
                          std::string_view loader, std::optional<std::int32_t> exit_code,
                          LaunchClock::time_point launch_start);

// The card as the JSON object of the file (eight keys, in order), or null;
// the launch monitor sends it as `crashHelp`.
json::Json serialize_crash_help(const std::optional<CrashHelp>& card);
json::Json serialize_crash_help(const CrashHelp& card);

// Reads a saved card strictly: all keys but `exitCode` required, a repeated
// key refused, other keys ignored. "The saved crash summary is invalid."
Result<CrashHelp> read_crash_help(std::string_view text);

// The saved card of an instance folder, or nullopt when there is none.
// Errors: "Crash help could not be read.", "Crash help is not a local
// report.", "The saved crash summary is invalid.".
Result<std::optional<CrashHelp>> load_saved_crash_help(const std::filesystem::path& instance_dir);

}  // namespace kelvo::diagnostics
