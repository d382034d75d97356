#pragma once
// The virus scanner of the platform, as one descriptor: which program to
// start, the arguments that come before the scanned path, and how its exit
// code reads. On Linux it is ClamAV (`clamdscan --fdpass` when the daemon
// answers, else `clamscan`) or a command the user configured; on
// Windows it would be Microsoft Defender's MpCmdRun.exe. A missing scanner is
// reported as missing, never treated as a clean result.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace kelvo::platform
