/*
 * Decides whether a release waiting in the staging folder may settle a compatibility warning, and
 * moves no file itself. choose_repair_release scans the live and the staged folder, requires the
 * staged files to pass on their own and to provide the wanted mod, and works out which live files
 * they displace. It then has verify_repair_result build the report the folder would have after the
 * swap, and refuses the release if the warning remains or a new one appears.
 * verify_issue_unchanged confirms beforehand that the warning a caller refers to is still the one
 * on disk.
 */
#include "repairs/repair_candidates.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "diagnostics/version_range.hpp"
#include "repairs/repair_backup.hpp"

namespace kelvo::repairs {

namespace stdfs = std::filesystem;
// The mod folder scan of diagnostics, which these checks build on.
using diagnostics::CompatibilityIssue;
using diagnostics::CompatibilityReport;
using diagnostics::ModFileReport;
using diagnostics::ModMetadata;
using diagnostics::RangeVerdict;
using diagnostics::build_compatibility_issues;
using diagnostics::check_candidate_jar;
using diagnostics::loader_matches;
using diagnostics::scan_mod_folder;
using diagnostics::version_range_matches;

namespace {

constexpr std::string_view kChanged = "This warning has changed. Refresh the modpack first.";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool kind_is(const CompatibilityIssue& issue, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), issue.kind) != kinds.end();
}

// The pointer leads into `report` and holds only while that report lives and its `mods` list is
// unchanged; null means no such file.
const ModFileReport* find_report(const CompatibilityReport& report, std::string_view file_name) {
  for (const auto& m : report.mods) {
    if (m.fileName == file_name) return &m;
  }
  return nullptr;
}

// A mod answers to its own id and to those it lists in `provides`; the comparison is exact, letter
// case included.
bool provides_id(const ModMetadata& record, std::string_view id) {
  return record.modId == id || std::find(record.provides.begin(), record.provides.end(), id) != record.provides.end();
}

}  // namespace

// Scans again and does not trust the index alone. With warnings A, B and C, index 1 means B; once
// A is gone it means C, and only the comparison of summaries notices.
Result<CompatibilityIssue> verify_issue_unchanged(const stdfs::path& instance_dir, std::string_view game_version,
                                                  std::string_view loader, std::string_view file_name,
                                                  std::uint64_t issue_index, std::string_view issue_summary) {
  KELVO_TRY(check_repair_file_name(file_name));
  KELVO_ASSIGN_OR_RETURN(auto report, scan_mod_folder(instance_dir, game_version, loader));
  const ModFileReport* file = find_report(report, file_name);
  if (file == nullptr || issue_index >= file->issues.size()) return fail(std::string(kChanged));
  const CompatibilityIssue& issue = file->issues[static_cast<std::size_t>(issue_index)];
  if (issue.summary != issue_summary) return fail(std::string(kChanged));
  return issue;
}

// Scans the staging folder like an instance, so its files must lie in a `mods` subfolder. Live
// files named in `retire` are left out, which gives the set of files as it would stand after the
// commit.
Result<CompatibilityReport> verify_repair_result(const stdfs::path& instance_dir, const stdfs::path& staging_dir,
                                                 const std::set<std::string>& retire,
                                                 std::string_view game_version, std::string_view loader) {
  KELVO_ASSIGN_OR_RETURN(auto live, scan_mod_folder(instance_dir, game_version, loader));
  KELVO_ASSIGN_OR_RETURN(auto staged, scan_mod_folder(staging_dir, game_version, loader));

  std::vector<ModMetadata> records;
  std::map<std::string, ModFileReport> reports;
  auto take = [&](const stdfs::path& folder, ModFileReport report) {
    // Each scan judged its files against one folder only, so those warnings are dropped and worked
    // out again below over the combined records; just the "unverified" ones carry over.
    std::erase_if(report.issues, [](const CompatibilityIssue& i) { return i.kind != "unverified"; });
    report.modIds.clear();
    // A JAR that cannot be read keeps its report but adds no records to the combined set.
    if (auto read = check_candidate_jar(folder / "mods" / report.fileName, report.fileName); read.has_value()) {
      records.insert(records.end(), std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
    }
    // The key is copied out first, because the report that owns the name is moved away in the same
    // call.
    std::string name = report.fileName;
    reports.insert_or_assign(std::move(name), std::move(report));
  };
  for (auto& report : live.mods) {
    if (retire.contains(report.fileName)) continue;
    take(instance_dir, std::move(report));
  }
  for (auto& report : staged.mods) take(staging_dir, std::move(report));

  build_compatibility_issues(records, reports, game_version, text::unicode_lower(loader));
  CompatibilityReport out;
  // The map hands the reports out sorted by file name, with live and staged files mixed.
  for (auto& [name, report] : reports) out.mods.push_back(std::move(report));
  out.checkedFiles = out.mods.size();
  return out;
}

Result<std::set<std::string>> choose_repair_release(const stdfs::path& instance_dir, const stdfs::path& staging_dir,
                                                    std::string_view file_name, const CompatibilityIssue& issue,
                                                    std::string_view game_version, std::string_view loader) {
  KELVO_ASSIGN_OR_RETURN(auto before, scan_mod_folder(instance_dir, game_version, loader));
  KELVO_ASSIGN_OR_RETURN(auto staged, scan_mod_folder(staging_dir, game_version, loader));

  // An empty staging folder fails too. Other kinds of warning do not count yet, since a staged mod
  // may depend on mods that are only in the instance; the simulation below judges those.
  const bool staged_fails_alone =
      staged.mods.empty() || std::any_of(staged.mods.begin(), staged.mods.end(), [](const ModFileReport& m) {
        return std::any_of(m.issues.begin(), m.issues.end(), [](const CompatibilityIssue& i) {
          return kind_is(i, {"loader", "minecraft", "unverified", "environment"});
        });
      });
  if (staged_fails_alone) {
    return fail("The downloaded release cannot be verified for this game version and loader. No mods were changed.");
  }

  std::string target;
  // A warning that names a target wants that mod provided; one without a target is taken to
  // concern the file itself, so the file's first mod id is used.
  if (issue.targetModId) {
    target = *issue.targetModId;
  } else {
    const ModFileReport* own = find_report(before, file_name);
    if (own == nullptr || own->modIds.empty())
      return fail("This mod cannot be identified safely. Use manual browsing instead.");
    target = own->modIds.front();
  }
  // The ranges are alternatives, so a version that satisfies one of them is enough; an empty list
  // becomes "*".
  const std::vector<std::string> required =
      issue.requiredVersions.empty() ? std::vector<std::string>{"*"} : issue.requiredVersions;

  std::vector<ModMetadata> staged_records;
  for (const auto& m : staged.mods) {
    // An unreadable staged file ends the choice with its error, whereas an unreadable live file is
    // merely skipped further down.
    KELVO_ASSIGN_OR_RETURN(auto read, check_candidate_jar(staging_dir / "mods" / m.fileName, m.fileName));
    staged_records.insert(staged_records.end(), std::make_move_iterator(read.begin()),
                          std::make_move_iterator(read.end()));
  }

  const std::string pack_loader = text::unicode_lower(loader);
  const bool provided = std::any_of(staged_records.begin(), staged_records.end(), [&](const ModMetadata& r) {
    if (r.serverOnly || !loader_matches(r.loader, pack_loader) || !provides_id(r, target)) return false;
    return std::any_of(required.begin(), required.end(), [&](const std::string& range) {
      // A verdict other than Satisfied counts as a miss.
      return version_range_matches(r.version, range) == RangeVerdict::Satisfied;
    });
  });
  if (!provided) {
    return fail(fmt::format("This release does not provide {} {}. Choose a different release; no files were changed.",
                            target, join(required, " OR ")));
  }

  std::set<std::string> candidate_ids;
  for (const auto& r : staged_records) {
    // Nested records do not displace anything: if a candidate holds mod A with B nested in it, the
    // live file of A retires and a separate file of B stays.
    if (!r.nested) candidate_ids.insert(r.modId);
  }

  std::set<std::string> retire;
  // Goes by mod id and not by file name, so an older release under another name retires, and so do
  // two copies of the same mod.
  for (const auto& m : before.mods) {
    auto read = check_candidate_jar(instance_dir / "mods" / m.fileName, m.fileName);
    if (!read.has_value()) continue;
    if (std::any_of(read->begin(), read->end(),
                    [&](const ModMetadata& r) { return !r.nested && candidate_ids.contains(r.modId); })) {
      retire.insert(m.fileName);
    }
  }
  // These warnings concern the file itself, so it goes even when the release brings a different
  // mod id.
  if (kind_is(issue, {"loader", "minecraft"})) retire.insert(std::string(file_name));

  KELVO_ASSIGN_OR_RETURN(auto simulated, verify_repair_result(instance_dir, staging_dir, retire, game_version, loader));

  // Pairs of file name and summary, so a warning counts as known only for the file that already
  // had it.
  std::set<std::pair<std::string, std::string>> before_set;
  for (const auto& m : before.mods) {
    for (const auto& i : m.issues) before_set.emplace(m.fileName, i.summary);
  }
  for (const auto& m : simulated.mods) {
    for (const auto& i : m.issues) {
      // Looks at the summary alone, in all files, because the replacement usually has another file
      // name. A different old warning that reappears under a new name, say from a-1.jar to
      // a-2.jar, makes a new pair and refuses the release as well.
      const bool remains = i.summary == issue.summary;
      const bool is_new = i.kind != "unverified" && !before_set.contains({m.fileName, i.summary});
      if (remains || is_new) {
        return fail(
            "This release would leave the warning unresolved or introduce another incompatibility. Choose a "
            "different release; no mods were changed.");
      }
    }
  }
  return retire;
}

}  // namespace kelvo::repairs
