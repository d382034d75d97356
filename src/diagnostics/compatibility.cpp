/*
 * Judges the mods of one instance folder against each other and against a game version and loader.
 * scan_mod_folder lists the folder in a fixed order and lets inspect_entry turn each JAR into
 * metadata records, plus at most one issue about the file itself. Only when every JAR has been
 * read does build_compatibility_issues compare the records, because a requirement of one file may
 * be met by another. The JARs of a scan draw on one shared budget, and issues are dropped by
 * summary and capped per file at the end. check_candidate_jar uses the same reader for a single
 * file but does no judging.
 */
#include "diagnostics/compatibility.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.hpp"
#include "diagnostics/path_util.hpp"
#include "diagnostics/version_range.hpp"

namespace kelvo::diagnostics {

const std::string_view kCompatibilityNoteRuntime =
    "Metadata checks cannot guarantee that mods work together at runtime.";
const std::string_view kCompatibilityNoteManual =
    "Java and loader-version requirements are validated by Minecraft when launching. Quilt/legacy "
    "metadata and custom version expressions may require manual verification.";

namespace {

// Requirements on these ids raise no issue once they have ranges: they name Java, loaders or
// loader libraries that need not be a JAR in the folder, so looking for a provider would report
// them as missing. The array length is written out, so adding an id means raising the 7 as well.
constexpr std::array<std::string_view, 7> kUncheckedDependencies = {
    "fml", "java", "forge", "neoforge", "mixinextras", "fabricloader", "quilt_loader"};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Leaves targetModId and requiredVersions empty, so an issue built here gives an automatic install
// nothing to look for.
CompatibilityIssue plain_issue(std::string kind, std::string summary, std::string suggestion) {
  return CompatibilityIssue{std::move(kind), std::move(summary), std::move(suggestion), std::nullopt, {}};
}

// The kind matters outside the report too: named_mods of the crash help passes over "unverified",
// so a mere doubt does not get a file flagged there.
CompatibilityIssue unverified(std::string summary, std::string suggestion) {
  return plain_issue("unverified", std::move(summary), std::move(suggestion));
}

// The active records, indexed by the ids they answer to. Index order is the
// active-list order, so providers are tried as the records came in.
struct ActiveSet {
  // Borrowed pointers into the caller's record vector, which must neither grow nor go away while
  // the set is in use. The two maps hold positions in this list.
  std::vector<const ModMetadata*> list;
  std::unordered_map<std::string, std::vector<std::size_t>> by_id;
  std::unordered_map<std::string, std::vector<std::size_t>> by_provided_id;

  // Records answering to `id`: own id first or provided, in active order.
  std::vector<std::size_t> providers(const std::string& id) const {
    // The two lists are merged, then sorted back into active order. If a record at 3 owns the id
    // and one at 1 provides it, the joined {3, 1} becomes {1, 3}. A record that also lists its own
    // id under provides sits in both maps, and unique keeps it once.
    std::vector<std::size_t> out;
    if (auto it = by_id.find(id); it != by_id.end()) out = it->second;
    if (auto it = by_provided_id.find(id); it != by_provided_id.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
  }
};

// Says whether a declared range matched, not whether that is good news: for an incompatible
// dependency, satisfied means the conflict is real.
enum class Outcome { satisfied, unsatisfied, undecided };

// One match of one provider with one range is enough, so ranges are alternatives. Doubt is only
// remembered and a later match overrides it: with a first provider without a version and a second
// one that fits, the answer is satisfied. Unsatisfied therefore means that each pair was compared
// and clearly failed.
Outcome provider_outcome(const ActiveSet& active, const std::vector<std::size_t>& providers,
                         const ModDependency& dep) {
  bool undecided = false;
  for (std::size_t index : providers) {
    const ModMetadata& provider = *active.list[index];
    // Without a version there is nothing to compare, and calling it a mismatch would accuse a mod
    // that may well fit.
    if (provider.version.empty()) {
      undecided = true;
      continue;
    }
    for (const std::string& range : dep.versionRanges) {
      const RangeVerdict v = version_range_matches(provider.version, range);
      if (v == RangeVerdict::Satisfied) return Outcome::satisfied;
      if (v == RangeVerdict::Indeterminate) undecided = true;
    }
  }
  return undecided ? Outcome::undecided : Outcome::unsatisfied;
}

// Turns one declared dependency into at most one issue. The order of the cases matters: unreadable
// requirements first, then ids that are not checked, then Minecraft itself, and only then a search
// among the active mods.
std::optional<CompatibilityIssue> dependency_issue(const ModMetadata& mod, const ModDependency& dep,
                                                   const ActiveSet& active, std::string_view game,
                                                   std::string_view loader) {
  // Tested before the unchecked ids, so even a requirement on "java" is reported when no range
  // could be taken from it.
  if (dep.versionRanges.empty()) {
    return unverified(fmt::format("The requirement for {} has unsupported metadata.", dep.modId),
                      "Check this requirement on the mod's project page.");
  }
  if (std::find(kUncheckedDependencies.begin(), kUncheckedDependencies.end(), dep.modId) !=
      kUncheckedDependencies.end()) {
    return std::nullopt;
  }
  // For messages only; the checks below use the separate ranges. {"1.20", "1.21"} reads "1.20 OR
  // 1.21".
  const std::string ranges = join(dep.versionRanges, " OR ");
  // The game is not a record in the folder, so its version comes from the pack and not from
  // providers().
  if (dep.modId == "minecraft") {
    bool indeterminate = false;
    for (const std::string& range : dep.versionRanges) {
      const RangeVerdict v = version_range_matches(game, range);
      if (v == RangeVerdict::Satisfied) return std::nullopt;
      if (v == RangeVerdict::Indeterminate) indeterminate = true;
    }
    if (indeterminate) {
      return unverified(fmt::format("Minecraft requirement {} could not be interpreted.", ranges),
                        "Check the mod's supported game versions before launching.");
    }
    if (dep.incompatible) return std::nullopt;
    // The cure is another release of this mod, not another Minecraft, so the install target is the
    // mod's own id and "*" stands in place of the Minecraft ranges, which do not describe the
    // mod's versions.
    return CompatibilityIssue{
        "minecraft",
        fmt::format("{} requires Minecraft {}; this modpack uses {}.", mod.modId, ranges, game),
        fmt::format("Install a version of {} made for Minecraft {}.", mod.modId, game),
        mod.modId,
        {"*"}};
  }

  const auto providers = active.providers(dep.modId);
  if (providers.empty()) {
    // A declared conflict with a mod that is not there is no problem.
    if (dep.incompatible) return std::nullopt;
    return CompatibilityIssue{
        "dependency",
        fmt::format("{} needs {} {}, which was not found in enabled mods.", mod.modId, dep.modId, ranges),
        fmt::format("Enable or install {} for {} / {}.", dep.modId, game, loader),
        dep.modId,
        dep.versionRanges};
  }
  const Outcome outcome = provider_outcome(active, providers, dep);
  // Decided before looking at dep.incompatible, so a conflict that cannot be judged is reported as
  // unverified too, neither dropped nor stated as a fact.
  if (outcome == Outcome::undecided) {
    return unverified(fmt::format("The version requirement for {} could not be verified.", dep.modId),
                      "Check the dependency's installed version on the mod's project page.");
  }
  if (!dep.incompatible) {
    if (outcome == Outcome::satisfied) return std::nullopt;
    return CompatibilityIssue{
        "dependency-version",
        fmt::format("{} requires {} {}, but an incompatible version is enabled.", mod.modId, dep.modId, ranges),
        fmt::format("Update or change {} to a compatible version.", dep.modId),
        dep.modId,
        dep.versionRanges};
  }
  // From here on the sense is reversed: the ranges name the versions to stay away from, so no
  // match means no conflict.
  if (outcome == Outcome::unsatisfied) return std::nullopt;
  return plain_issue("conflict", fmt::format("{} declares a conflict with {} {}.", mod.modId, dep.modId, ranges),
                     "Disable one of the conflicting mods or install compatible versions.");
}

// Repeats go before the cap, so they do not use up places: 40 issues with 15 repeats leave 25 and
// nothing is cut. The first of equal summaries wins and order is kept, which leaves the issues
// found while reading the file in front. The set stores a copy of the summary, so moving the issue
// afterwards is fine.
void dedupe_and_cap(std::vector<CompatibilityIssue>& issues) {
  std::set<std::string> seen;
  std::vector<CompatibilityIssue> kept;
  for (auto& issue : issues) {
    if (seen.insert(issue.summary).second) kept.push_back(std::move(issue));
  }
  if (kept.size() > kMaxIssuesPerFile) kept.resize(kMaxIssuesPerFile);
  issues = std::move(kept);
}

// Any letter case counts, so "Mod.JAR" is scanned, while "mod.jar.disabled" is not and thus
// neither provides nor conflicts.
bool ends_with_jar(std::string_view name) {
  if (name.size() < 4) return false;
  return text::ascii_lower(name.substr(name.size() - 4)) == ".jar";
}

CompatibilityIssue file_issue(std::string summary) {
  return unverified(std::move(summary), "Re-download the mod or check its compatibility manually.");
}

// Reads one JAR of the folder into the scan's records; answers the scan's own
// issue for it, or nothing. `skip` is set for entries that get no report.
std::optional<CompatibilityIssue> inspect_entry(const std::filesystem::path& mods_dir,
                                                const std::string& raw_name, const std::string& file_name,
                                                std::uint64_t& budget, std::vector<ModMetadata>& records,
                                                bool& skip) {
  // The path is built from the raw bytes of the directory entry. file_name has bad UTF-8 replaced
  // and might not name an existing file.
  const std::filesystem::path path = mods_dir / raw_name;
  struct stat st {};
  // lstat looks at the entry itself, so a link is seen as a link and refused, even one that points
  // to a file inside the folder.
  if (::lstat(path.c_str(), &st) != 0) return file_issue("The mod file is unavailable.");
  if (S_ISLNK(st.st_mode)) return file_issue("A linked mod cannot be safely inspected.");
  // A FIFO would block the open and a device could be endless: never open one.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // The caller creates no report for a skipped entry. Directories pass this test on purpose of
    // the condition above and get an issue after the fstat below.
    skip = true;
    return std::nullopt;
  }
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return file_issue("The mod file is unavailable.");
  // mods_dir has to be canonical already, as scan_mod_folder passes it; comparing a resolved path
  // with an unresolved folder would turn away good files.
  if (!is_component_prefix(mods_dir, canonical) || canonical == mods_dir) {
    return file_issue("A linked mod cannot be safely inspected.");
  }
  // The name may have changed hands since the lstat. O_NOFOLLOW refuses a link in the last place,
  // and O_NONBLOCK keeps the open from waiting on a FIFO. The fstat below then judges the file
  // that was really opened.
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return file_issue("The mod file could not be opened.");
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || S_ISDIR(opened.st_mode)) {
    ::close(fd);
    return file_issue("The mod file could not be opened.");
  }
  if (!S_ISREG(opened.st_mode)) {  // swapped for a special file since the lstat
    ::close(fd);
    skip = true;
    return std::nullopt;
  }
  // The archive's entries are counted into the scan's budget before it opens.
  auto archive = ZipArchive::from_fd(fd, &budget);
  if (!archive.has_value()) return file_issue(archive.error().message);
  auto found = read_mod_metadata(*archive, file_name, 0, budget, records);
  if (!found.has_value()) return file_issue(found.error().message);
  // False is not a failure: the archive could be read but held no supported metadata. The file
  // still gets a report, as libraries look like this as well.
  if (!*found) {
    return unverified("No supported Fabric / Forge / NeoForge metadata was found.",
                      "This may be a legacy mod or library. Check its loader and game version manually.");
  }
  return std::nullopt;
}

}  // namespace

// ---- writers ---------------------------------------------------------------------

json::Json write_compatibility_issue(const CompatibilityIssue& issue) {
  json::Json out = json::Json::object();
  out["kind"] = issue.kind;
  out["summary"] = issue.summary;
  out["suggestion"] = issue.suggestion;
  out["targetModId"] = json::text_or_null(issue.targetModId);
  out["requiredVersions"] = issue.requiredVersions;
  return out;
}

json::Json write_mod_file_report(const ModFileReport& report) {
  json::Json out = json::Json::object();
  out["fileName"] = report.fileName;
  out["modIds"] = report.modIds;
  json::Json issues = json::Json::array();
  for (const auto& issue : report.issues) issues.push_back(write_compatibility_issue(issue));
  out["issues"] = std::move(issues);
  return out;
}

json::Json write_compatibility_report(const CompatibilityReport& report) {
  json::Json out = json::Json::object();
  json::Json mods = json::Json::array();
  for (const auto& m : report.mods) mods.push_back(write_mod_file_report(m));
  out["mods"] = std::move(mods);
  out["checkedFiles"] = report.checkedFiles;
  out["notes"] = report.notes;
  return out;
}

// ---- rules -------------------------------------------------------------------------

bool loader_matches(std::string_view mod_loader, std::string_view pack_loader) {
  // The rule runs one way: a "fabric" mod matches a "quilt" pack, but a "quilt" mod does not match
  // a "fabric" pack.
  return mod_loader == pack_loader || (pack_loader == "quilt" && mod_loader == "fabric");
}

bool loader_accepts(std::string_view mod_loader, std::string_view pack_loader, std::string_view game_version) {
  if (loader_matches(mod_loader, pack_loader)) return true;
  // The version is compared as exact text after trimming, so " 1.20.1 " is accepted and "1.20.2"
  // is not.
  return pack_loader == "neoforge" && mod_loader == "forge" && text::trim(game_version) == "1.20.1";
}

// Works in two stages. The first indexes all records that could load in this pack; the second
// walks the reports and judges each file against that index. The split is needed because a file
// early in the order may depend on one that comes later.
void build_compatibility_issues(const std::vector<ModMetadata>& mods,
                                std::map<std::string, ModFileReport>& reports, std::string_view game,
                                std::string_view loader) {
  ActiveSet active;
  for (const ModMetadata& m : mods) {
    // A mod for another loader or for servers only will not load here, so it must neither meet a
    // requirement nor count as a duplicate or a conflict.
    if (!loader_accepts(m.loader, loader, game) || m.serverOnly) continue;
    const std::size_t index = active.list.size();
    active.list.push_back(&m);
    active.by_id[m.modId].push_back(index);
    for (const std::string& id : m.provides) {
      auto& list = active.by_provided_id[id];
      // An id listed twice in provides must not index the record twice. Indexes only grow, so
      // looking at the last one is enough.
      if (list.empty() || list.back() != index) list.push_back(index);
    }
  }
  std::unordered_map<std::string, std::vector<const ModMetadata*>> top_level;
  for (const ModMetadata& m : mods) {
    // Nested records stay out of the file's own ids and of its loader test: a bundled library says
    // nothing about which pack the outer file is made for.
    if (!m.nested) top_level[m.fileName].push_back(&m);
  }
  // Nested records are included here, so their dependencies are checked as well and reported under
  // the file name they carry.
  std::unordered_map<std::string, std::vector<std::size_t>> active_by_file;
  for (std::size_t i = 0; i < active.list.size(); ++i) active_by_file[active.list[i]->fileName].push_back(i);

  for (auto& [file_name, report] : reports) {
    const auto top_it = top_level.find(file_name);
    // Gives the reference below something to bind to when a file has no records of its own, for
    // example because it could not be read.
    const std::vector<const ModMetadata*> empty;
    const auto& top = top_it == top_level.end() ? empty : top_it->second;

    std::vector<std::string> ids;
    for (const ModMetadata* m : top) ids.push_back(m->modId);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    report.modIds = std::move(ids);

    // One JAR can carry metadata for several loaders; a single accepted one makes the file usable.
    const bool any_match = std::any_of(top.begin(), top.end(), [&](const ModMetadata* m) {
      return loader_accepts(m->loader, loader, game);
    });
    // Without own records the loader is unknown, so no mismatch is claimed.
    if (!top.empty() && !any_match) {
      std::vector<std::string> loaders;
      for (const ModMetadata* m : top) loaders.push_back(m->loader);
      std::sort(loaders.begin(), loaders.end());
      loaders.erase(std::unique(loaders.begin(), loaders.end()), loaders.end());
      report.issues.push_back(plain_issue(
          "loader", fmt::format("This file is for {}, but the modpack uses {}.", join(loaders, " / "), loader),
          fmt::format("Install the {} edition of this mod, or use a matching modpack.", loader)));
      // With the wrong loader, dependency and duplicate checks would tell the user nothing useful
      // about this file. Its records that did pass the filter above still count for other files.
      continue;
    }
    // Only this notice is added for a server-only record. It is not in the active set, so its
    // dependencies are not checked.
    if (std::any_of(top.begin(), top.end(), [&](const ModMetadata* m) {
          return loader_accepts(m->loader, loader, game) && m->serverOnly;
        })) {
      report.issues.push_back(plain_issue(
          "environment", "This is a dedicated-server-only mod.",
          "It does not load in a Minecraft client. Put it in the server's mod folder instead."));
    }

    if (auto it = active_by_file.find(file_name); it != active_by_file.end()) {
      for (std::size_t index : it->second) {
        const ModMetadata& mod = *active.list[index];
        if (!mod.nested) {
          std::vector<std::string> others;
          // Looks at own ids only, so a mod that merely provides this id is not called a
          // duplicate. The lookup adds nothing to the map, since this record was itself indexed
          // under the id.
          for (std::size_t other : active.by_id[mod.modId]) {
            const ModMetadata& o = *active.list[other];
            // Bundled copies do not count, nor do two records of the same JAR; only a second file
            // that the user could remove does.
            if (o.nested || o.fileName == mod.fileName) continue;
            if (std::find(others.begin(), others.end(), o.fileName) == others.end()) others.push_back(o.fileName);
          }
          if (!others.empty()) {
            report.issues.push_back(plain_issue(
                "duplicate", fmt::format("More than one enabled file provides mod {}.", mod.modId),
                fmt::format("Keep one version. Also found in: {}", join(others, ", "))));
          }
        }
        for (const ModDependency& dep : mod.dependencies) {
          if (auto issue = dependency_issue(mod, dep, active, game, loader)) report.issues.push_back(std::move(*issue));
        }
      }
    }
    dedupe_and_cap(report.issues);
  }
}

// ---- folder scan --------------------------------------------------------------------

Result<CompatibilityReport> scan_mod_folder(const std::filesystem::path& instance_dir, std::string_view game,
                                            std::string_view loader) {
  CompatibilityReport report;
  const std::filesystem::path mods_dir = instance_dir / "mods";
  std::error_code ec;
  if (!std::filesystem::is_directory(mods_dir, ec)) return report;

  const auto canonical_instance = std::filesystem::canonical(instance_dir, ec);
  if (ec) return fail("The instance folder is unavailable.");
  const auto canonical_mods = std::filesystem::canonical(mods_dir, ec);
  if (ec) return fail("The mod folder is unavailable.");
  // Both paths are resolved first, so a mods folder that is a link is accepted as long as it ends
  // up inside the instance.
  if (!is_component_prefix(canonical_instance, canonical_mods)) {
    return fail("The mod folder points outside this instance.");
  }

  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(canonical_mods.c_str());
    if (dir == nullptr) return fail("The mod folder could not be read.");
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
      // Stops at entry 2,001, which is enough to know that the limit is passed without listing a
      // huge folder. Exactly 2,000 is allowed. Every entry counts, not just JARs.
      if (names.size() > kMaxModFolderEntries) break;
    }
    ::closedir(dir);
  }
  if (names.size() > kMaxModFolderEntries) return fail("The mod folder exceeds the 2,000-file diagnostic limit.");
  // readdir promises no order. Sorting makes the result repeatable, since the order decides which
  // files the budget reaches first and in which order providers are tried.
  std::stable_sort(names.begin(), names.end());

  // Passed by reference through each inspect_entry call, so later JARs work with what earlier ones
  // left over.
  std::uint64_t budget = kScanBudgetBytes;
  std::vector<ModMetadata> records;
  std::map<std::string, ModFileReport> reports;
  for (const std::string& raw : names) {
    const std::string file_name = text::lossy_utf8(raw);
    if (file_name.empty() || !ends_with_jar(file_name)) continue;
    bool skip = false;
    auto issue = inspect_entry(canonical_mods, raw, file_name, budget, records, skip);
    // Must come before the lookup below, which would create a report for the skipped entry.
    if (skip) continue;
    // Two raw names that become the same text once bad UTF-8 is replaced share one report.
    auto& entry = reports[file_name];
    entry.fileName = file_name;
    if (issue) entry.issues.push_back(std::move(*issue));
  }

  // build_compatibility_issues expects the loader in lower case. The temporary string lives until
  // the call returns, so passing it as a view is fine.
  build_compatibility_issues(records, reports, game, text::unicode_lower(loader));
  for (auto& [name, entry] : reports) report.mods.push_back(std::move(entry));
  // Counts the reports, so skipped entries and files without the .jar ending are not included.
  report.checkedFiles = report.mods.size();
  report.notes = {std::string(kCompatibilityNoteRuntime), std::string(kCompatibilityNoteManual)};
  return report;
}

Result<std::vector<ModMetadata>> check_candidate_jar(const std::filesystem::path& path, std::string_view file_name) {
  // Unlike the folder scan, this open follows a link, as the caller picked the path. O_NONBLOCK
  // still keeps a FIFO from holding up the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("The candidate file is unavailable.");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // st starts out zeroed, so after a failed fstat the directory test is false and the second
    // message is used.
    return fail(S_ISDIR(st.st_mode) ? "The candidate file is unavailable." : "The candidate is not a valid JAR.");
  }
  std::uint64_t budget = kScanBudgetBytes;
  auto archive = ZipArchive::from_fd(fd, &budget);
  if (!archive.has_value()) {
    // The exhausted budget is told apart from a broken archive by its message text alone. The two
    // wordings must stay the same, or this case would be reported as an invalid JAR.
    if (archive.error().message == "Metadata exceeds the safe scan limit.") return fail(archive.error());
    return fail("The candidate is not a valid JAR.");
  }
  std::vector<ModMetadata> records;
  KELVO_ASSIGN_OR_RETURN(bool found, read_mod_metadata(*archive, file_name, 0, budget, records));
  if (!found) return fail("The candidate has no verifiable mod metadata.");
  return records;
}

}  // namespace kelvo::diagnostics
