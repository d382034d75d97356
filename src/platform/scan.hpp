#pragma once
// The virus scan: the platform's scanner as one descriptor (which program to
// start, the arguments that come before the scanned path, and how its exit
// code reads), the settings that pick it, and the scans of one file and of a
// folder with a time limit. Nothing here knows which game the files belong to.
// On Linux it is ClamAV (`clamdscan --fdpass` when the daemon
// answers, else `clamscan`) or a command the user configured; on
// Windows it would be Microsoft Defender's MpCmdRun.exe. A missing scanner is
// reported as missing, never treated as a clean result.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/process.hpp"

namespace kelvo::platform {

enum class ScanVerdict { clean, threat, error };

struct ScannerDescriptor {
  std::string name;                        // shown in sentences: "ClamAV"
  std::filesystem::path program;           // absolute
  std::vector<std::string> args_before_path;
  std::vector<int> clean_exit_codes{0};
  std::vector<int> threat_exit_codes{1};   // every other ending is an error

  // The process to run for one file or folder (an absolute path, so it can
  // never be read as an option).
  ProcessOptions command_for(const std::filesystem::path& target) const;
  // Clean, threat or error from how the scanner ended; a signal is an error.
  ScanVerdict verdict(const ExitStatus& status) const;
};

// A scanner command from the settings. A relative program without '/' is
// looked up on PATH. `name` defaults to the program's file name.
struct ScannerOverride {
  std::filesystem::path program;
  std::vector<std::string> args_before_path;
  std::optional<std::string> name{};
  std::vector<int> clean_exit_codes{0};
  std::vector<int> threat_exit_codes{1};
};

// The configured command when one is given (none when it cannot be found: a
// wrong setting is reported, not silently replaced), else ClamAV's clamdscan
// on PATH when its daemon answers a ping within 3 seconds, else clamscan on
// PATH, else none. Never fails.
std::optional<ScannerDescriptor> find_scanner(const std::optional<ScannerOverride>& configured);

// Which scanner to use and how long it may take. Registered as shared state by
// the application (or a test); without it the environment is read:
// KELVO_SCANNER_COMMAND (program, absolute or a bare name on PATH),
// KELVO_SCANNER_ARGS (white-space-separated arguments before the paths),
// KELVO_SCANNER_NAME (the name in sentences), KELVO_SCANNER_TIMEOUT_SECONDS.
//
// Only regular files are handed to the scanner: a link, FIFO or device in a
// scanned folder is skipped, so neither the scanner nor the launcher ever
// opens one or what it points to.
// A scanner that does not end within its time limit is killed with its whole
// process tree and counts as not completed. Every sentence names the scanner
// that was actually run.
struct ScanSettings {
  std::optional<ScannerOverride> configured;
  std::chrono::milliseconds folder_time_limit{std::chrono::minutes(10)};
  std::chrono::milliseconds file_time_limit{std::chrono::minutes(5)};
};
ScanSettings scan_settings_from_environment();

// The scanner the settings name, else the platform's default, else none.
std::optional<ScannerDescriptor> find_configured_scanner(const ScanSettings& settings);

// Scans one file; success only when the scanner ran, ended in time and found
// it clean. Errors: "<platform scanner> is unavailable. Kelvo blocked this mod
// operation because the file could not be checked: <what to do>",
// "<scanner> could not scan the file: <reason or known fault with what to
// do>", "Security scan blocked this file: <first line the scanner printed>".
// Blocks until the scanner ends or its limit passes.
Status scan_file_with_scanner(const std::optional<ScannerDescriptor>& scanner,
                              const std::filesystem::path& file, std::chrono::milliseconds time_limit);
// The same with the process-wide settings (the environment).
Status scan_file_with_defender(const std::filesystem::path& file);

// Why a scanner that ran gave no verdict, when what it printed says so.
enum class ScannerFault {
  unknown,
  no_database,    // ClamAV without its signature database (never downloaded)
  daemon_silent,  // clamdscan could not reach the daemon it was meant for
};
ScannerFault scanner_fault_of(const Captured& run);

// The cause and the player's next step, to follow "<scanner> could not …: ".
// Empty for an unknown fault: then the scanner's own words are all there is.
std::string scanner_fault_advice(ScannerFault fault);

// What to do when no scanner can be found (nothing installed, or the
// configured command is missing), to follow "…: ".
std::string scanner_missing_advice();

// The answer of a folder scan: {status, scannedFiles, durationMs, message};
// status "no-files", "unavailable", "clean", "attention" or "failed".
struct FolderScanResult {
  std::string status;
  std::uint64_t scannedFiles = 0;
  std::uint64_t durationMs = 0;
  std::string message;
  // The scanner's name for the window's texts ("ClamAV", "Microsoft
  // Defender"): the one that ran, else the one that would run; empty means
  // the host's usual scanner.
  std::string scannerName{};
};

// Runs the scanner over the regular files below `folder`, each file once
// (symbolic links, FIFOs, devices and sockets are skipped, never followed)
// and answers clean / attention / failed / unavailable with the time taken.
// `scanned_files` is returned unchanged. Never fails.
FolderScanResult run_timed_defender_scan(const ScannerDescriptor& scanner, const std::filesystem::path& folder,
                                         std::uint64_t scanned_files, std::chrono::milliseconds time_limit);

}  // namespace kelvo::platform
