#pragma once
// The virus scan of mod files with the platform's scanner (ClamAV on Linux,
// or a command the user configured; Microsoft Defender on Windows). A missing
// scanner is reported, never treated as a pass; a scanner that does not end
// within its time limit is killed with its whole process tree and counts as
// not completed. Every sentence names the scanner that was actually run.
//
// Only regular files are handed to the scanner: a FIFO or device in a scanned
// folder is skipped, so neither the scanner nor the launcher ever opens one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "instances/mod_scan.hpp"
#include "platform/scanner.hpp"

namespace kelvo::diagnostics {

// The answer of `scan_instance_mods`: {status, scannedFiles, durationMs,
// message}; status "no-files", "unavailable", "clean", "attention" or "failed".
using ModScanResult = instances::InstanceModScanResult;
inline json::Json serialize_mod_scan_result(const ModScanResult& result) { return instances::to_json(result); }

// Which scanner to use and how long it may take. Registered as shared state by
// the application (or a test); without it the environment is read:
// KELVO_SCANNER_COMMAND (program, absolute or a bare name on PATH),
// KELVO_SCANNER_ARGS (white-space-separated arguments before the paths),
// KELVO_SCANNER_NAME (the name in sentences), KELVO_SCANNER_TIMEOUT_SECONDS.
struct ScanSettings {
  std::optional<platform::ScannerOverride> configured;
  std::chrono::milliseconds folder_time_limit{std::chrono::minutes(10)};
  std::chrono::milliseconds file_time_limit{std::chrono::minutes(5)};
};
ScanSettings scan_settings_from_environment();

// The scanner the settings name, else the platform's default, else none.
std::optional<platform::ScannerDescriptor> find_configured_scanner(const ScanSettings& settings);

// Scans one file; success only when the scanner ran, ended in time and found
// it clean. Errors: "<platform scanner> is unavailable. Kelvo blocked this mod
// operation because the file could not be checked.", "<scanner> could not
// scan the file: <reason>", "Security scan blocked this file: <first line the
// scanner printed>". Blocks until the scanner ends or its limit passes.
Status scan_file_with_scanner(const std::optional<platform::ScannerDescriptor>& scanner,
                              const std::filesystem::path& file, std::chrono::milliseconds time_limit);
// The same with the process-wide settings (the environment).
Status scan_file_with_defender(const std::filesystem::path& file);

// Runs the scanner over the regular files below `folder` (links to regular
// files are scanned at their target; FIFOs, devices and sockets are skipped)
// and answers clean / attention / failed / unavailable with the time taken.
// `scanned_files` is returned unchanged. Never fails.
ModScanResult run_timed_defender_scan(const platform::ScannerDescriptor& scanner,
                                      const std::filesystem::path& folder, std::uint64_t scanned_files,
                                      std::chrono::milliseconds time_limit);

// The instance mod scan after the instance folder was resolved: counts the mod
// files of `instance_dir`/mods, answers "no-files" or "unavailable" without
// starting anything, else runs the timed scan. Creates nothing. Errors: the
// count's sentence, "The mod folder points outside this instance.".
Result<ModScanResult> scan_instance_mod_folder(const std::filesystem::path& instance_dir,
                                               const ScanSettings& settings);

}  // namespace kelvo::diagnostics
