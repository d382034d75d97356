/*
 * Picks a virus scanner, runs it as a child process and turns its exit code and output into a
 * verdict and a message for the player. Settings read from the environment may name a program;
 * otherwise ClamAV is looked up on PATH, and the resulting descriptor carries the arguments and
 * exit codes that the later steps rely on. One entry scans a single file and answers with a
 * Status; the other walks a folder, splits the files into batches under one shared deadline and
 * answers with a status word. Both go through command_for, run_captured and verdict, and draw
 * their advice from the same fault detection.
 */
#include "platform/scan.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>
#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/system.hpp"

namespace kelvo::platform {

namespace stdfs = std::filesystem;

namespace {

// The file type test is needed because access with X_OK also succeeds on folders one may enter.
// The error_code overload makes a missing path answer false instead of throwing.
bool is_executable_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Yields an absolute path to an executable or nothing. An absolute input is checked where it
// stands and never searched for elsewhere.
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
  // PATH may itself hold relative entries, so a hit through one of them is dropped for the same
  // reason as a relative program path.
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
  // A call that failed, a ping that ran out of time and a non-zero exit all count as no daemon,
  // which sends find_scanner on to clamscan.
  return run.has_value() && !run->timed_out && run->status.success();
}

bool contains(const std::vector<int>& codes, int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

// Puts the target last, after the fixed arguments. An absolute path starts with a slash, so a file
// named like "-x" cannot be read as an option. Both streams are piped because the fault detection
// and the messages read them afterwards.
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

// Only a listed exit code can mean clean or threat. A process that left no exit code, or one with
// a code in neither list, is an error: with ClamAV's lists {0} and {1}, exit code 2 ends up there.
ScanVerdict ScannerDescriptor::verdict(const ExitStatus& status) const {
  if (!status.code) return ScanVerdict::error;
  if (contains(clean_exit_codes, *status.code)) return ScanVerdict::clean;
  if (contains(threat_exit_codes, *status.code)) return ScanVerdict::threat;
  return ScanVerdict::error;
}

std::optional<ScannerDescriptor> find_scanner(const std::optional<ScannerOverride>& configured) {
  if (configured) {
    // A configured program that cannot be found ends the search. It does not fall back to ClamAV,
    // so a mistyped setting shows up as a missing scanner rather than a silent switch.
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
    // The braces fill name, program, leading arguments, clean codes and threat codes in that
    // order, so reordering the descriptor's fields would break both ClamAV returns.
    return ScannerDescriptor{"ClamAV", *p, {"--fdpass", "--no-summary"}, {0}, {1}};
  }
  if (auto p = locate("clamscan")) {
    return ScannerDescriptor{"ClamAV", *p, {"--no-summary"}, {0}, {1}};
  }
  return std::nullopt;
}

// ---- The scans ----------------------------------------------------------------

namespace {

// Bounds of one folder walk and of one scanner command line.
constexpr std::size_t kMaxScanTargets = 20'000;
// The scanned folder itself is depth 0, and a subfolder is entered only while the current depth is
// below this bound.
constexpr unsigned kMaxScanDepth = 8;
constexpr std::size_t kMaxBatchFiles = 200;
constexpr std::size_t kMaxBatchArgBytes = 96 * 1024;

// A variable that is set but empty counts as unset, so an empty KELVO_SCANNER_NAME still leaves
// the program's file name as the display name.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The files already collected, by device and inode, so a file reached under
// two names (a hard link) is handed over once.
using SeenFiles = std::set<std::pair<dev_t, ino_t>>;

// Collects what the scanner may open: regular files only. A symbolic link is
// skipped like a FIFO: its target may lie anywhere (another user's file, a
// device), and a link to a file of the folder would scan that file twice.
// `false` when the walk hit its bound.
bool collect_targets(const stdfs::path& folder, unsigned depth, std::vector<stdfs::path>& out, SeenFiles& seen) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return true;
  // The names are read in full and the handle closed before any recursion, so a deep tree keeps
  // only one directory open at a time.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order. Sorting keeps the batches the same from run to run, and decides
  // which of several hard links in a folder is the one handed over.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const stdfs::path path = folder / name;
    // lstat describes the link itself, so a symbolic link matches neither branch below; stat would
    // report its target and let it through.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (seen.insert({st.st_dev, st.st_ino}).second) out.push_back(path);
    } else if (S_ISDIR(st.st_mode) && depth < kMaxScanDepth) {
      // A false from below is passed straight up, so hitting the bound anywhere ends the whole
      // walk.
      if (!collect_targets(path, depth + 1, out, seen)) return false;
    }
    // Links, FIFOs, devices and sockets: skipped, never opened.
    if (out.size() > kMaxScanTargets) return false;
  }
  return true;
}

// Splits the list in order into command lines bounded by file count and by bytes. 450 short paths
// become batches of 200, 200 and 50. No batch is ever empty, which command_for_all depends on.
std::vector<std::vector<stdfs::path>> batches(const std::vector<stdfs::path>& targets) {
  std::vector<std::vector<stdfs::path>> out;
  std::size_t bytes = 0;
  for (const auto& t : targets) {
    // The extra byte is the terminating null each argument carries on the command line.
    const std::size_t size = t.native().size() + 1;
    // The test runs before the path is added, so a path longer than the byte limit still gets a
    // batch, of its own, instead of being dropped.
    if (out.empty() || out.back().size() >= kMaxBatchFiles || bytes + size > kMaxBatchArgBytes) {
      out.emplace_back();
      bytes = 0;
    }
    out.back().push_back(t);
    bytes += size;
  }
  return out;
}

// Needs at least one target, since front() on an empty list is undefined. The first path goes
// through command_for, and the others follow it, made absolute in the same way.
ProcessOptions command_for_all(const ScannerDescriptor& scanner,
                                         const std::vector<stdfs::path>& targets) {
  ProcessOptions options = scanner.command_for(targets.front());
  for (std::size_t i = 1; i < targets.size(); ++i) {
    std::error_code ec;
    const auto absolute = targets[i].is_absolute() ? targets[i] : stdfs::absolute(targets[i], ec);
    options.args.push_back(absolute.native());
  }
  return options;
}

std::string attention_message(const ScannerDescriptor& scanner) {
  if (host().name == "Windows") {
    return fmt::format(
        "{} reported a detection or scan error. Review Windows Security before launching this instance.",
        scanner.name);
  }
  return fmt::format("{} reported a detection. Review the flagged mod files before launching this instance.",
                     scanner.name);
}

// The first line the scanner printed that is not blank, trimmed.
std::optional<std::string> first_printed_line(const Captured& captured) {
  // Standard output is searched before standard error, so an error line is used only when the
  // normal output is blank.
  for (const std::string* stream : {&captured.out, &captured.err}) {
    const std::string text = text::lossy_utf8(*stream);
    for (std::string_view line : text::split(text, "\n")) {
      const std::string_view trimmed = text::trim(line);
      // Copies the text, because the view points into a string that dies with this loop pass.
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::nullopt;
}

bool printed(const Captured& run, std::string_view words) {
  return run.out.find(words) != std::string::npos || run.err.find(words) != std::string::npos;
}

// Uses the steady clock, so a change of the system time cannot distort the duration.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// Searches both streams for known phrases. The database phrases are tested first, so they win if a
// run prints both kinds. Text matching none of them gives unknown, for which there is no advice.
ScannerFault scanner_fault_of(const Captured& run) {
  // ClamAV's own words: clamscan with an empty database folder prints
  // "LibClamAV Error: cli_loaddbdir: No supported database files found in …";
  // clamdscan whose daemon went away prints "Could not connect to clamd on …".
  if (printed(run, "No supported database files found") || printed(run, "cli_loaddbdir") ||
      printed(run, "Can't open database") || printed(run, "Can not open database"))
    return ScannerFault::no_database;
  if (printed(run, "connect to clamd")) return ScannerFault::daemon_silent;
  return ScannerFault::unknown;
}

std::string scanner_fault_advice(ScannerFault fault) {
  switch (fault) {
    case ScannerFault::no_database:
      return "it has no virus signature database; download it with \"sudo freshclam\" "
             "(the clamav-freshclam package keeps it current), then try again.";
    case ScannerFault::daemon_silent:
      return "its daemon (clamd) is not answering; start it with \"sudo systemctl start clamav-daemon\", "
             "then try again.";
    case ScannerFault::unknown:
      break;
  }
  // Empty means there is nothing useful to suggest; both scan functions test for it and then use a
  // general message.
  return {};
}

std::string scanner_missing_advice() {
  if (host().name == "Windows") return "turn on Microsoft Defender in Windows Security, then try again.";
  return "install ClamAV with \"sudo apt install clamav clamav-freshclam\" (or check the program "
         "KELVO_SCANNER_COMMAND names), then try again.";
}

// The arguments and the name count only when KELVO_SCANNER_COMMAND is set, while the time limit
// applies to whichever scanner is found. No variable sets the exit codes, so an override keeps
// those ScannerOverride starts with.
ScanSettings scan_settings_from_environment() {
  ScanSettings settings;
  if (auto program = env("KELVO_SCANNER_COMMAND")) {
    ScannerOverride o;
    o.program = *program;
    if (auto args = env("KELVO_SCANNER_ARGS")) {
      for (std::string_view word : text::split_words(*args)) o.args_before_path.emplace_back(word);
    }
    o.name = env("KELVO_SCANNER_NAME");
    settings.configured = std::move(o);
  }
  if (auto seconds = env("KELVO_SCANNER_TIMEOUT_SECONDS")) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(seconds->c_str(), &end, 10);
    // The whole text must be a number from 1 to 86400. "90" sets both limits to 90 seconds; "90s"
    // stops at the letter and is ignored, as are "0" and "86401". A negative number wraps to a
    // huge value and fails the upper bound. An ignored value leaves the default limits in place.
    if (end != nullptr && *end == '\0' && v > 0 && v <= 24ull * 3600ull) {
      settings.folder_time_limit = std::chrono::seconds(v);
      settings.file_time_limit = std::chrono::seconds(v);
    }
  }
  return settings;
}

std::optional<ScannerDescriptor> find_configured_scanner(const ScanSettings& settings) {
  return find_scanner(settings.configured);
}

// Succeeds only on a clean verdict. A missing scanner, an unreadable or irregular file, a failed
// start and a timeout each return a failure with its own sentence, so the caller can treat any
// failure as blocked.
Status scan_file_with_scanner(const std::optional<ScannerDescriptor>& scanner, const stdfs::path& file,
                              std::chrono::milliseconds time_limit) {
  if (!scanner) {
    return fail(fmt::format(
        "{} is unavailable. Kelvo blocked this mod operation because the file could not be checked: {}",
        host().scanner_name, scanner_missing_advice()));
  }
  struct stat st {};
  // stat follows a symbolic link, unlike the folder walk, so a link to a regular file is accepted
  // here.
  if (::stat(file.c_str(), &st) != 0) {
    return fail(fmt::format("{} could not scan the file: {}", scanner->name,
                            std::error_code(errno, std::generic_category()).message()));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("{} could not scan the file: it is not a regular file.", scanner->name));
  }
  auto run = run_captured(scanner->command_for(file), time_limit);
  if (!run.has_value()) {
    return fail(fmt::format("{} could not scan the file: {}", scanner->name, run.error().message));
  }
  if (run->timed_out) {
    return fail(fmt::format("Security scan blocked this file: {} did not finish scanning it in time.", scanner->name));
  }
  const ScanVerdict verdict = scanner->verdict(run->status);
  if (verdict == ScanVerdict::clean) return ok();
  if (verdict == ScanVerdict::error) {
    // A scanner that could not work is not a threat: say what stopped it.
    if (const std::string advice = scanner_fault_advice(scanner_fault_of(*run)); !advice.empty())
      return fail(fmt::format("{} could not scan the file: {}", scanner->name, advice));
  }
  // Reached for a threat and for an error without known advice. The scanner's own first line is
  // shown, with a general sentence when it printed nothing.
  const auto detail = first_printed_line(*run);
  return fail("Security scan blocked this file: " +
              detail.value_or(fmt::format("{} reported a threat or scan error.", scanner->name)));
}

// Despite the name, this runs whichever scanner the settings lead to. The environment is read
// again and the scanner looked up again on each call.
Status scan_file_with_defender(const stdfs::path& file) {
  const ScanSettings settings = scan_settings_from_environment();
  return scan_file_with_scanner(find_configured_scanner(settings), file, settings.file_time_limit);
}

FolderScanResult run_timed_defender_scan(const ScannerDescriptor& scanner, const stdfs::path& folder,
                                      std::uint64_t scanned_files, std::chrono::milliseconds time_limit) {
  const auto start = std::chrono::steady_clock::now();
  // Each return goes through this helper, so the elapsed time is taken at that moment. The file
  // count is the caller's number, not the number of targets collected here.
  auto result = [&](std::string status, std::string message) {
    return FolderScanResult{std::move(status), scanned_files, elapsed_ms(start), std::move(message), scanner.name};
  };
  ScannerFault fault = ScannerFault::unknown;
  // Captures by reference, so it sees the fault recorded in the loop below even though it is
  // defined before it.
  const auto incomplete = [&] {
    const std::string advice = scanner_fault_advice(fault);
    if (advice.empty()) return fmt::format("{} could not complete the mod scan.", scanner.name);
    return fmt::format("{} could not complete the mod scan: {}", scanner.name, advice);
  };

  std::vector<stdfs::path> targets;
  SeenFiles seen;
  if (!collect_targets(folder, 0, targets, seen)) {
    return result("failed", fmt::format("{} could not complete the mod scan: the folder holds too many files.",
                                        scanner.name));
  }
  if (targets.empty()) return result("clean", fmt::format("{} found no threats.", scanner.name));

  // One deadline covers all batches, set after the walk, so the walk counts in the elapsed time
  // but not against the limit. With a limit of 60 seconds, a first batch that takes 25 leaves the
  // second 35.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool threat = false;
  bool error = false;
  for (const auto& batch : batches(targets)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than one millisecond left rounds down to zero and also stops here, so no scanner is
    // started without time to run.
    if (left.count() <= 0) return result("failed", fmt::format("{} could not complete the mod scan in time.", scanner.name));
    auto run = run_captured(command_for_all(scanner, batch), left, 64 * 1024);
    if (!run.has_value()) return result("unavailable", fmt::format("{} could not be started on this PC.", scanner.name));
    if (run->timed_out) {
      return result("failed", fmt::format("{} could not complete the mod scan in time.", scanner.name));
    }
    switch (scanner.verdict(run->status)) {
      case ScanVerdict::clean:
        break;
      case ScanVerdict::threat:
        threat = true;
        break;
      case ScanVerdict::error:
        // An error does not end the loop, so a later batch can still report a threat. The first
        // recognised fault is kept, and only unknown may be replaced.
        error = true;
        if (fault == ScannerFault::unknown) fault = scanner_fault_of(*run);
        break;
    }
  }
  // A detection outweighs an incomplete batch: the player must look either way.
  if (threat) return result("attention", attention_message(scanner));
  if (error) return result("failed", incomplete());
  return result("clean", fmt::format("{} found no threats.", scanner.name));
}

}  // namespace kelvo::platform
