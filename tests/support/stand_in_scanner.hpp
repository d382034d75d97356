#pragma once
// A stand-in for the platform's virus scanner in the tests of the scans.

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/scan.hpp"
#include "support/files.hpp"

namespace kelvo::testing {

inline constexpr const char* kThreatWord = "STAND-IN-THREAT";

// A body for the stand-in below (and the whole of a scanner script after
// its first line): a file holding kThreatWord is a threat.
inline std::string threat_scanner_body() {
  return "for a in \"$@\"; do case \"$a\" in -*) ;; *)\n"
         "  if grep -q STAND-IN-THREAT \"$a\" 2>/dev/null; then echo \"$a: Stand-In.Threat FOUND\"; exit 1; fi;;\n"
         "esac; done\nexit 0";
}

// A stand-in for the platform scanner: a bash script that logs each run and
// its arguments, reads the first byte of every file it is given (a FIFO among
// them would hang it), then does what `body` says.
class StandInScanner {
 public:
  StandInScanner(const std::filesystem::path& folder, const std::string& body) : log_(folder / "scanner.log") {
    program_ = put(folder / "stand-in-scanner.sh",
                   "#!/bin/bash\n"
                   "echo run >> '" + log_.string() + "'\n"
                   "for a in \"$@\"; do echo \"arg:$a\" >> '" + log_.string() + "'; done\n"
                   "for a in \"$@\"; do case \"$a\" in -*) ;; *) head -c1 \"$a\" > /dev/null;; esac; done\n" +
                       body + "\n");
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }

  platform::ScannerOverride configured() const {
    platform::ScannerOverride o;
    o.program = program_;
    o.args_before_path = {"--no-summary"};
    o.name = "StandIn";
    return o;
  }
  platform::ScannerDescriptor descriptor() const { return *platform::find_scanner(configured()); }
  platform::ScanSettings settings(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    platform::ScanSettings s;
    s.configured = configured();
    s.folder_time_limit = limit;
    s.file_time_limit = limit;
    return s;
  }

  const std::filesystem::path& program() const { return program_; }
  int runs() const { return count("run"); }
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(log_));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("arg:")) out.push_back(line.substr(4));
    return out;
  }

 private:
  int count(const std::string& what) const {
    std::istringstream in(slurp(log_));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == what;
    return n;
  }
  std::filesystem::path program_;
  std::filesystem::path log_;
};

}  // namespace kelvo::testing
