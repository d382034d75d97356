/*
 * Explains a Minecraft crash in plain words from the logs the launch left behind.
 * analyse_minecraft_crash gathers candidate files, joins the tails of those recent enough and
 * looks in the lower-cased text for the signs of a known cause. It then adds suspect mods from a
 * fresh folder scan and a few redacted log lines as evidence. save_crash_help runs this and stores
 * the card as JSON in the instance folder, from where load_saved_crash_help reads it back. The
 * serializer and read_crash_help have to agree on the keys and their types.
 */
#include "diagnostics/crash_help.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "diagnostics/compatibility.hpp"
#include "diagnostics/path_util.hpp"
#include "diagnostics/redaction.hpp"

namespace kelvo::diagnostics {

namespace {

// File systems stamp modification times from a coarse clock (one scheduler
// tick behind, or whole seconds on some), so a log written right after the
// launch began can carry a time a little before it.
constexpr auto kTimestampSlack = std::chrono::seconds(2);
// Applied to the crash-reports folder and to the instance folder separately. With the two fixed
// logs that makes at most six candidates.
constexpr std::size_t kCrashReportsPerFolder = 2;
constexpr std::size_t kMaxEvidenceLines = 5;
constexpr std::size_t kMaxNamedMods = 8;

// One row of the cause table. Signs pick the row and evidence picks the log lines to show; both
// are compared with lower-cased text, so they must be written in lower case. The views do not own
// their text, which is why rows are built from string literals.
struct Cause {
  std::vector<std::string_view> signs;
  std::string_view title;
  std::string_view explanation;
  std::string_view confidence;
  std::vector<std::string_view> steps;
  std::vector<std::string_view> evidence;
  // Set when the cause concerns the mod set as a whole; named_mods then lists files with
  // compatibility issues even if the log does not mention them.
  bool names_mods_with_issues = false;
};

// Shared because analyse_minecraft_crash finds the row by this title when the loader names a
// missing dependency. A row with this title must stay in the table.
constexpr std::string_view kModsCouldNotLoadTogether = "Mods could not load together";

// Row order is part of the logic, since the first row with a matching sign wins: a log with both
// "outofmemoryerror" and "noclassdeffounderror" is explained as a lack of memory. The row without
// signs has to stay last, because the analysis takes the last row as its fallback. The table is
// built on the first call and lives on, so pointers to its rows stay valid.
const std::vector<Cause>& causes() {
  static const std::vector<Cause> table = {
      {{"outofmemoryerror", "gc overhead limit exceeded"},
       "Minecraft ran out of memory",
       "Java reports that it could not allocate enough memory for Minecraft.",
       "detected",
       {"Close memory-heavy applications.",
        "Review allocated RAM in Kelvo Settings. Increase it only if your PC has enough free RAM.",
        "Try fewer mods or a lower render distance."},
       {"outofmemoryerror", "gc overhead"}},
      {{"unsupportedclassversionerror"},
       "A mod needs a different Java version",
       "A class was built for a newer Java runtime than the one running Minecraft.",
       "detected",
       {"Use the mod release for this Minecraft version.",
        "Refresh the Minecraft runtime and check the required Java version."},
       {"unsupportedclassversionerror", "class file version"}},
      {{"incompatible mods found", "modresolutionexception", "missing mandatory dependencies",
        "modloadingexception", "incompatible mod set"},
       kModsCouldNotLoadTogether,
       "The loader reported an incompatible mod set or a missing requirement.",
       "detected",
       {"Open My Modpacks and review the yellow warning triangles.",
        "Install missing dependencies and choose releases for the same Minecraft version and loader.",
        "Disable duplicate or conflicting mod versions and try again."},
       {"requires", "depends", "missing", "incompatible", "modloadingexception"},
       true},
      {{"glfw error 65542", "does not support opengl", "failed to create window", "couldn't set pixel format"},
       "Minecraft could not initialise graphics",
       "The log reports an OpenGL or game-window initialisation failure.",
       "detected",
       {"Update the graphics driver through your GPU manufacturer's official installer.",
        "Try without shaders or graphics-related mods.",
        "Check whether a clean Minecraft profile starts on this PC."},
       {"glfw", "opengl", "pixel format", "failed to create window"}},
      {{"no space left on device", "there is not enough space on the disk"},
       "Minecraft could not write to disk",
       "The log reports that the disk has no free space.",
       "detected",
       {"Free disk space on the drive containing Kelvo's instances.",
        "Keep your world backups before deleting any game files."},
       {"no space left", "not enough space"}},
      {{"mixinapplyerror", "invalidmixinexception", "mixin transformation", "nosuchmethoderror",
        "noclassdeffounderror"},
       "A mod failed while loading game code",
       "This often means incompatible mod versions or a missing library. The log does not necessarily prove "
       "which mod is responsible.",
       "likely",
       {"Review compatibility warnings in My Modpacks.",
        "Update the involved mods together for the same game version and loader.",
        "Temporarily disable recently added mods to narrow down the conflict."},
       {"mixinapplyerror", "invalidmixinexception", "mixin transformation", "nosuchmethoderror",
        "noclassdeffounderror", "from mod"}},
      {{},
       "Minecraft stopped unexpectedly",
       "The log does not identify a reliable cause. An exit code alone cannot tell which mod caused the crash.",
       "unknown",
       {"Try the same Minecraft version in a separate clean modpack.",
        "If that works, disable recently added mods and re-enable them in small groups.",
        "Back up your worlds before changing the modpack."},
       {"caused by:", "exception", "fatal", "error"}},
  };
  return table;
}

// The loaders' own words for a missing or unsuitable required mod. They are
// looked for before the cause table: such a log often also holds words of a
// later row (NeoForge's crash report lists "mixin TRANSFORMATIONSERVICE"
// among its services) or of none (Forge's MissingModsException), yet the
// loader has named the cause plainly.
constexpr std::string_view kMissingDependencySigns[] = {
    "missingmodsexception",                          // Forge 1.12 and older
    "missing mandatory dependencies",                // Forge 1.13 to 1.18
    "missing or unsupported mandatory dependencies", // Forge 1.19 and newer
    ", which is missing!",                           // Fabric
};

// NeoForge: "Mod a requires b 1.0 or above" then "Currently, b is not installed".
bool names_uninstalled_dependency(std::string_view lower) {
  constexpr std::string_view kLead = "currently, ";
  constexpr std::string_view kTail = " is not installed";
  // The search goes on after a failed try, since the log may first list dependencies that are
  // present in the wrong version.
  for (std::size_t at = lower.find(kLead); at != std::string_view::npos; at = lower.find(kLead, at + 1)) {
    const std::string_view rest = lower.substr(at + kLead.size());
    const std::size_t end = rest.find_first_of(" \t\r\n");
    // Either a blank follows the lead directly, so there is no id, or the text ends within the id.
    if (end == 0 || end == std::string_view::npos) continue;
    if (rest.substr(end).starts_with(kTail)) return true;
  }
  return false;
}

// The fixed phrases are searched first; the NeoForge wording has the mod id in its middle and
// cannot be found as one fixed text.
bool shows_missing_dependency(std::string_view lower) {
  return std::any_of(std::begin(kMissingDependencySigns), std::end(kMissingDependencySigns),
                     [&](std::string_view sign) { return lower.find(sign) != std::string_view::npos; }) ||
         names_uninstalled_dependency(lower);
}

// Takes the timespec as counted from the clock's own epoch, then cuts the nanoseconds to whatever
// step the clock has.
LaunchClock::time_point to_time_point(const struct timespec& ts) {
  return LaunchClock::time_point(std::chrono::duration_cast<LaunchClock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

struct Candidate {
  std::filesystem::path path;
  std::string relative;  // for logFiles
};

// The newest two crash-report-like files of `folder`, by the listing's
// modification time.
void add_crash_reports(const std::filesystem::path& folder, const std::string& relative_prefix,
                       std::vector<Candidate>& out) {
  DIR* dir = ::opendir(folder.c_str());
  // A missing folder is normal, as many crashes leave no report, so it just adds no candidates.
  if (dir == nullptr) return;
  struct Found {
    std::string raw;
    std::string name;
    LaunchClock::time_point mtime;
  };
  std::vector<Found> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string raw(entry->d_name);
    const std::string name = text::lossy_utf8(raw);
    if (!name.ends_with(".txt") || !(name.starts_with("crash-") || name.starts_with("hs_err_pid"))) continue;
    struct stat st {};
    // A link is listed with its own time rather than its target's; read_candidate refuses it
    // later.
    if (::fstatat(::dirfd(dir), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    found.push_back({raw, name, to_time_point(st.st_mtim)});
  }
  ::closedir(dir);
  // Newest first, with equal times left in listing order. The choice is made before any age test,
  // which read_candidate applies to the files that remain.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime > b.mtime; });
  for (std::size_t i = 0; i < found.size() && i < kCrashReportsPerFolder; ++i) {
    // The path keeps the raw bytes so that the file can be opened, while the name for the card has
    // bad UTF-8 replaced.
    out.push_back({folder / found[i].raw, relative_prefix + found[i].name});
  }
}

// The tail of one candidate, or nothing when any safety test fails.
std::optional<std::string> read_candidate(const std::filesystem::path& canonical_instance,
                                          const std::filesystem::path& path, LaunchClock::time_point start) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  // The resolved file has to lie inside the instance, so a link in the path cannot bring in text
  // from elsewhere on the disk.
  if (ec || !is_component_prefix(canonical_instance, canonical)) return std::nullopt;
  // The resolved file must also sit directly in the folder it was looked up in. This rules out a
  // link to another file of the same instance in a different folder.
  const auto canonical_parent = std::filesystem::canonical(path.parent_path(), ec);
  if (ec || canonical.parent_path() != canonical_parent) return std::nullopt;
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || S_ISLNK(link.st_mode)) return std::nullopt;
  // A FIFO or device is never opened for reading: it could block or not end.
  if (!S_ISREG(link.st_mode)) return std::nullopt;

  // The checks above were made on the name, which may mean another file by now. Hence the flags
  // here and the second look at the open descriptor below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // An older log belongs to an earlier session and would explain the wrong crash. With a launch at
  // 12:00:10 a file from 12:00:08 is still taken, one from 12:00:07 is not.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || to_time_point(st.st_mtim) < start - kTimestampSlack) {
    ::close(fd);
    return std::nullopt;
  }
  const off_t size = st.st_size;
  // The cause of a crash tends to stand near the end of a log, so only the tail is read. A file no
  // longer than the limit is read from the start.
  const off_t from = size > static_cast<off_t>(kCrashLogTailBytes) ? size - static_cast<off_t>(kCrashLogTailBytes) : 0;
  if (::lseek(fd, from, SEEK_SET) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[64 * 1024];
  // The limit is checked here as well as in the starting offset, because a log can grow while it
  // is being read.
  while (bytes.size() < kCrashLogTailBytes) {
    const std::size_t want = std::min<std::size_t>(sizeof buffer, kCrashLogTailBytes - bytes.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

bool contains_any(std::string_view haystack, const std::vector<std::string_view>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return haystack.find(n) != std::string_view::npos; });
}

// Collects file names from two sources: files with real compatibility issues, if the cause calls
// for them, and files whose mod id the log mentions. A file found both ways appears once.
std::vector<std::string> named_mods(const Cause& cause, const CompatibilityReport& report, std::string_view lower) {
  std::vector<std::string> mods;
  if (cause.names_mods_with_issues) {
    for (const ModFileReport& file : report.mods) {
      if (mods.size() >= kMaxNamedMods) break;
      const bool flagged = std::any_of(file.issues.begin(), file.issues.end(), [](const CompatibilityIssue& i) {
        // These two kinds do not show that mods clash: one is a doubt, the other says that the mod
        // belongs on a server.
        return i.kind != "unverified" && i.kind != "environment";
      });
      if (flagged) mods.push_back(file.fileName);
    }
  }
  for (const ModFileReport& file : report.mods) {
    for (const std::string& id : file.modIds) {
      // The character after the id is part of the search, so the id "foo" is not found in "from
      // mod foobar".
      const std::string needles[] = {"from mod " + id + " ", "from mod " + id + "\n", "from mod '" + id + "'"};
      if (std::any_of(std::begin(needles), std::end(needles),
                      [&](const std::string& n) { return lower.find(n) != std::string_view::npos; })) {
        mods.push_back(file.fileName);
        // One id is enough to name the file; the remaining ids would only add it again.
        break;
      }
    }
  }
  std::sort(mods.begin(), mods.end());
  mods.erase(std::unique(mods.begin(), mods.end()), mods.end());
  // The second loop has no limit of its own, so the cut is made here. It comes after sorting, so
  // the names kept are the first eight in byte order.
  if (mods.size() > kMaxNamedMods) mods.resize(kMaxNamedMods);
  return mods;
}

}  // namespace

// Always answers with a card. Missing logs or a failed folder scan only make it poorer: without
// any log text the fallback row is used, and without a scan no mods are named.
CrashHelp analyse_minecraft_crash(const std::filesystem::path& instance_dir, LaunchClock::time_point launch_start,
                                  std::string_view game_version, std::string_view loader,
                                  std::optional<std::int32_t> exit_code) {
  // The order here is the order of the joined text, so evidence lines come from the launch log
  // first and from crash reports last.
  std::vector<Candidate> candidates = {
      {instance_dir / "logs" / "latest-kelvo-launch.log", "logs/latest-kelvo-launch.log"},
      {instance_dir / "logs" / "latest.log", "logs/latest.log"},
  };
  add_crash_reports(instance_dir / "crash-reports", "crash-reports/", candidates);
  add_crash_reports(instance_dir, "", candidates);

  std::string combined;
  std::vector<std::string> log_files;
  std::error_code ec;
  const auto canonical_instance = std::filesystem::canonical(instance_dir, ec);
  // If the instance folder cannot be resolved, containment cannot be tested, so no log is read at
  // all.
  if (!ec) {
    for (const Candidate& c : candidates) {
      auto bytes = read_candidate(canonical_instance, c.path, launch_start);
      if (!bytes) continue;
      combined += text::lossy_utf8(*bytes);
      // Keeps the last line of one log from running into the first line of the next. It also lets
      // named_mods find "from mod foo" at the very end of a log, as that search wants a character
      // after the id.
      combined.push_back('\n');
      log_files.push_back(c.relative);
    }
  }

  std::optional<CompatibilityReport> report;
  if (auto scanned = scan_mod_folder(instance_dir, game_version, loader); scanned.has_value()) {
    report = std::move(*scanned);
  }

  // A separate copy for searching; the evidence below is cut from the text in its original case.
  const std::string lower = text::unicode_lower(combined);
  const auto& table = causes();
  const Cause* cause = &table.back();
  // Goes ahead of the table because the loader's own statement is more reliable than the order of
  // the rows. Otherwise a log that also holds a sign of an earlier row, such as "glfw error
  // 65542", would be explained by that one.
  if (shows_missing_dependency(lower)) {
    cause = &*std::find_if(table.begin(), table.end(),
                           [](const Cause& row) { return row.title == kModsCouldNotLoadTogether; });
  } else {
    for (const Cause& row : table) {
      // The row without signs is passed over here and is reached only as the default set above.
      if (!row.signs.empty() && contains_any(lower, row.signs)) {
        cause = &row;
        break;
      }
    }
  }

  CrashHelp card;
  card.title = std::string(cause->title);
  card.explanation = std::string(cause->explanation);
  card.confidence = std::string(cause->confidence);
  for (std::string_view step : cause->steps) card.steps.emplace_back(step);
  if (report) card.mods = named_mods(*cause, *report, lower);

  // Each line is a view into the joined text, which must stay unchanged during the loop. Removing
  // the carriage return shortens the view, not the text.
  for (std::string_view line : text::split(combined, "\n")) {
    if (card.evidence.size() >= kMaxEvidenceLines) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (contains_any(text::unicode_lower(line), cause->evidence)) {
      // This is the one place where log text enters the card, which is saved to disk, so each line
      // is redacted here. Matching comes first, so that a replaced part cannot hide the word the
      // line was chosen for.
      card.evidence.push_back(redact_sensitive_log_line(line));
    }
  }
  card.exitCode = exit_code;
  card.logFiles = std::move(log_files);
  return card;
}

// read_crash_help needs these same keys; renaming one here alone would make each newly saved card
// invalid on loading.
json::Json serialize_crash_help(const CrashHelp& card) {
  json::Json out = json::Json::object();
  out["title"] = card.title;
  out["explanation"] = card.explanation;
  out["confidence"] = card.confidence;
  out["steps"] = card.steps;
  out["mods"] = card.mods;
  out["evidence"] = card.evidence;
  out["exitCode"] = card.exitCode ? json::Json(*card.exitCode) : json::Json(nullptr);
  out["logFiles"] = card.logFiles;
  return out;
}

// Lets callers pass on the result of load_saved_crash_help directly, with null standing for no
// saved card.
json::Json serialize_crash_help(const std::optional<CrashHelp>& card) {
  if (!card) return json::Json(nullptr);
  return serialize_crash_help(*card);
}

CrashHelp save_crash_help(const std::filesystem::path& instance_dir, std::string_view game_version,
                          std::string_view loader, std::optional<std::int32_t> exit_code,
                          LaunchClock::time_point launch_start) {
  CrashHelp card = analyse_minecraft_crash(instance_dir, launch_start, game_version, loader, exit_code);
  // The card has to be returned even if it cannot be stored, so an exception from building the
  // JSON or the path ends here, and the result of the write is ignored.
  try {
    const std::string bytes = json::to_compact(serialize_crash_help(card));
    // Replaced atomically: a reader never sees half a card, and a link
    // planted under the card's name is replaced rather than written through.
    (void)fs::write_atomic(instance_dir / kCrashHelpFile, bytes);
  } catch (...) {
    // Saving is best effort; the card still reaches the launch monitor.
  }
  return card;
}

// Reads the text strictly: one missing or mistyped field rejects the whole card with a single
// message, so callers do not get a half-filled one.
Result<CrashHelp> read_crash_help(std::string_view text) {
  auto invalid = [] { return fail("The saved crash summary is invalid."); };
  auto doc = json::parse(text);
  if (!doc.has_value()) return invalid();
  auto record = doc->root().as_record();
  if (!record.has_value()) return invalid();
  CrashHelp card;
  auto title = record->req_string("title");
  auto explanation = record->req_string("explanation");
  auto confidence = record->req_string("confidence");
  auto steps = record->req_string_array("steps");
  auto mods = record->req_string_array("mods");
  auto evidence = record->req_string_array("evidence");
  auto exit_code = record->opt_i64("exitCode");
  auto log_files = record->req_string_array("logFiles");
  // For exit_code, has_value() only says that the field could be read. Whether it holds a number
  // is a second, inner question, so a card without an exit code still passes.
  if (!title.has_value() || !explanation.has_value() || !confidence.has_value() || !steps.has_value() ||
      !mods.has_value() || !evidence.has_value() || !exit_code.has_value() || !log_files.has_value()) {
    return invalid();
  }
  // The number is read as 64 bits and checked before it is narrowed. 3000000000 is rejected here
  // instead of turning into a negative exit code.
  if (*exit_code && (**exit_code < INT32_MIN || **exit_code > INT32_MAX)) return invalid();
  card.title = std::move(*title);
  card.explanation = std::move(*explanation);
  card.confidence = std::move(*confidence);
  card.steps = std::move(*steps);
  card.mods = std::move(*mods);
  card.evidence = std::move(*evidence);
  if (*exit_code) card.exitCode = static_cast<std::int32_t>(**exit_code);
  card.logFiles = std::move(*log_files);
  return card;
}

// Tells three results apart: a card, no card as an empty optional, and an error when something is
// there but cannot be used.
Result<std::optional<CrashHelp>> load_saved_crash_help(const std::filesystem::path& instance_dir) {
  const std::filesystem::path path = instance_dir / kCrashHelpFile;
  constexpr const char* kUnreadable = "Crash help could not be read.";
  struct stat followed {};
  // stat follows links, so a missing file, a directory and a link to nothing all count as no card.
  // A link to a regular file gets past this test and is refused by the lstat below with its own
  // message.
  if (::stat(path.c_str(), &followed) != 0 || !S_ISREG(followed.st_mode)) return std::optional<CrashHelp>();
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return fail(kUnreadable);
  if (S_ISLNK(link.st_mode)) return fail("Crash help is not a local report.");

  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(kUnreadable);
  struct stat st {};
  // Asked again of the open descriptor, since the name could have been given to another file after
  // the checks above.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(kUnreadable);
  }
  std::string bytes;
  char buffer[16 * 1024];
  // Bounds the memory used, whatever size the file has. A longer file is cut at the cap, and a
  // JSON object cut short then fails to parse and is reported as invalid.
  while (bytes.size() < kCrashHelpReadCap) {
    const std::size_t want = std::min<std::size_t>(sizeof buffer, kCrashHelpReadCap - bytes.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return fail(kUnreadable);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Logs have bad bytes replaced, but a card is written by this program and should be whole, so
  // damaged text is refused before it is parsed.
  if (!text::is_valid_utf8(bytes)) return fail(kUnreadable);
  KELVO_ASSIGN_OR_RETURN(CrashHelp card, read_crash_help(bytes));
  return std::optional<CrashHelp>(std::move(card));
}

}  // namespace kelvo::diagnostics
