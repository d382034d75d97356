#include "platform/scanner.hpp"

#include <algorithm>
#include <system_error>

#include <unistd.h>

namespace kelvo::platform {

namespace stdfs = std::filesystem;

namespace {

bool is_executable_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<stdfs::path> locate(const stdfs::path& program) {
  if (program.empty()) return std::nullopt;
  if (program.is_absolute()) {
    if (is_executable_file(program)) return program;
    return std::nullopt;
  }
  // Only a bare name goes to PATH; a relative path would depend on the
  // launcher's working folder.
  if (program.native().find('/') != std::string::npos) return std::nullopt;
  auto found = find_on_path(program.native());
  if (!found || !found->is_absolute()) return std::nullopt;
  return found;
}

// How long the daemon may take to answer one ping before clamscan is used.
constexpr auto kPingTimeLimit = std::chrono::seconds(3);

// One ping through `clamdscan --ping 1`: true when clamd answered.
bool clamd_answers(const stdfs::path& clamdscan) {
  ProcessOptions options;
  options.program = clamdscan;
  options.args = {"--ping", "1"};
  options.stdout_mode = Output::pipe;
  options.stderr_mode = Output::pipe;
  auto run = run_captured(options, kPingTimeLimit, 4096);
  return run.has_value() && !run->timed_out && run->status.success();
}

bool contains(const std::vector<int>& codes, int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

ProcessOptions ScannerDescriptor::command_for(const stdfs::path& target) const {
  ProcessOptions options;
  options.program = program;
  options.args = args_before_path;
  std::error_code ec;
  auto absolute = target.is_absolute() ? target : stdfs::absolute(target, ec);
  options.args.push_back(absolute.native());
  options.stdout_mode = Output::pipe;
  options.stderr_mode = Output::pipe;
  return options;
}

ScanVerdict ScannerDescriptor::verdict(const ExitStatus& status) const {
  if (!status.code) return ScanVerdict::error;
  if (contains(clean_exit_codes, *status.code)) return ScanVerdict::clean;
  if (contains(threat_exit_codes, *status.code)) return ScanVerdict::threat;
  return ScanVerdict::error;
}

std::optional<ScannerDescriptor> find_scanner(const std::optional<ScannerOverride>& configured) {
  if (configured) {
    auto program = locate(configured->program);
    if (!program) return std::nullopt;
    ScannerDescriptor d;
    d.name = configured->name.value_or(program->filename().string());
    d.program = *program;
    d.args_before_path = configured->args_before_path;
    d.clean_exit_codes = configured->clean_exit_codes;
    d.threat_exit_codes = configured->threat_exit_codes;
    return d;
  }
  // ClamAV: 0 no virus, 1 virus found, 2 an error. --fdpass lets the daemon
  // read files the daemon's own user could not open. clamdscan is only the
  // daemon's client (Debian ships it without clamd), so it is used only when
  // a daemon answers.
  if (auto p = locate("clamdscan"); p && clamd_answers(*p)) {
    return ScannerDescriptor{"ClamAV", *p, {"--fdpass", "--no-summary"}, {0}, {1}};
  }
  if (auto p = locate("clamscan")) {
    return ScannerDescriptor{"ClamAV", *p, {"--no-summary"}, {0}, {1}};
  }
  return std::nullopt;
}

}  // namespace kelvo::platform
