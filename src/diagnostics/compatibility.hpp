#pragma once
// Compatibility of one mod folder: every JAR's declared mods judged together
// against a Minecraft version and a loader, answered as plain-language issues
// per file. A problem with one file never fails the scan; it becomes that
// file's issue. Only a problem with the folder itself is an error.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "diagnostics/mod_metadata.hpp"

namespace kelvo::diagnostics {

inline constexpr std::size_t kMaxModFolderEntries = 2000;
inline constexpr std::size_t kMaxIssuesPerFile = 30;

// One warning about one mod file. `summary` is also the warning's identity:
// repeats are dropped by it and the repair command matches it.
struct CompatibilityIssue {
  std::string kind;  // "loader", "environment", "duplicate", "unverified",
                     // "minecraft", "dependency", "dependency-version", "conflict"
  std::string summary;
  std::string suggestion;
  std::optional<std::string> targetModId;  // what an automatic install must provide
  std::vector<std::string> requiredVersions;

  bool operator==(const CompatibilityIssue&) const = default;
};

// One JAR of the folder.
struct ModFileReport {
  std::string fileName;              // as in the folder (bad UTF-8 replaced)
  std::vector<std::string> modIds;   // the file's own mods, sorted, unique
  std::vector<CompatibilityIssue> issues;

  bool operator==(const ModFileReport&) const = default;
};

// The answer of a folder scan.
struct CompatibilityReport {
  std::vector<ModFileReport> mods;  // by file name, byte order
  std::uint64_t checkedFiles = 0;
  std::vector<std::string> notes;   // the two fixed notes when `mods` exists

  bool operator==(const CompatibilityReport&) const = default;
};

// The two notes, word for word.
extern const std::string_view kCompatibilityNoteRuntime;
extern const std::string_view kCompatibilityNoteManual;

// JSON writers, keys in the fixed order; `targetModId` null when absent.
json::Json write_compatibility_issue(const CompatibilityIssue& issue);
json::Json write_mod_file_report(const ModFileReport& report);
json::Json write_compatibility_report(const CompatibilityReport& report);

// True when a mod of `mod_loader` is for a pack of `pack_loader`: equal
// texts, or a Fabric mod in a Quilt pack.
bool loader_matches(std::string_view mod_loader, std::string_view pack_loader);

// `loader_matches`, and also a Forge mod in a NeoForge pack for Minecraft
// 1.20.1, the one NeoForge release that loads Forge mods (it began as a
// Forge fork and its mods are indistinguishable from Forge's there).
bool loader_accepts(std::string_view mod_loader, std::string_view pack_loader, std::string_view game_version);

// Fills `modIds` and appends issues to every entry of `reports` (the issues
// an entry already holds stay in front). `loader` is the pack loader in lower
// case. Records of files without an entry still provide and duplicate.
void build_compatibility_issues(const std::vector<ModMetadata>& mods,
                                std::map<std::string, ModFileReport>& reports,
                                std::string_view game_version, std::string_view loader);

// Scans `instance_dir`/mods. A missing mods folder answers an empty report
// without notes. Errors: "The instance folder is unavailable.", "The mod
// folder is unavailable.", "The mod folder points outside this instance.",
// "The mod folder could not be read.", "The mod folder exceeds the 2,000-file
// diagnostic limit.". Takes no repair guard. Never opens a FIFO or device.
Result<CompatibilityReport> scan_mod_folder(const std::filesystem::path& instance_dir,
                                            std::string_view game_version, std::string_view loader);

// Reads one JAR on its own (a fresh 128 MiB budget): every record, nested
// ones included, or "The candidate file is unavailable.", "The candidate is
// not a valid JAR.", "The candidate has no verifiable mod metadata." or the
// reader's error. No containment test: the caller chooses the path.
Result<std::vector<ModMetadata>> check_candidate_jar(const std::filesystem::path& path,
                                                     std::string_view file_name);

}  // namespace kelvo::diagnostics
