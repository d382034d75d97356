#pragma once
// The records of a deployment to a saved server, as they travel between the
// preview, the install and the window; the cache that keeps previews on disk
// between the two requests; and the small rules over a preview's files
// (which mods compatibility blocks, which files are proposed, which choices
// are remembered).
//
// A preview lives as `<id>.json` in "server-deploy-previews" of the launcher
// data folder and may be installed for 30 minutes after it was made; preview
// files untouched for an hour (long expired) are pruned when one is stored.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "diagnostics/compatibility.hpp"
#include "servers/server_selection.hpp"

namespace kelvo::deploy {

inline constexpr std::uint64_t kPreviewLifetimeSeconds = 1800;
inline constexpr std::uint64_t kPreviewPruneSeconds = 3600;
inline constexpr std::uint64_t kPreviewFileLimit = 4 * 1024 * 1024;

// One file of a deployment; `path` is relative to the instance folder and to
// the server folder alike.
struct DeployFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string side;    // "server", "client", "config", "unknown", "incompatible"
  std::string action;  // "add", "replace", "unchanged", "skip"
  std::string sha256;
  std::optional<std::string> previous;
  std::optional<std::string> warning;
};

struct DeploymentPreview {
  std::string id;
  std::string serverId;
  std::string instanceId;
  std::string gameVersion;
  std::string loader;
  std::vector<DeployFile> files;
  std::map<std::string, std::string> existingMods;
  std::vector<std::string> notes;
  std::uint64_t created = 0;
  std::vector<std::string> recommendedFiles;
  bool needsReview = false;
  bool replaceMods = false;
  bool includeConfigs = false;
};

struct DeploymentResult {
  bool success = false;
  std::string message;
  std::optional<std::string> backupId;
  std::uint64_t changedFiles = 0;
  bool restored = false;
};

struct OneClickDeploymentResult {
  std::optional<DeploymentPreview> preview;
  std::optional<DeploymentResult> result;
};

// The three notes of every preview, in order.
extern const std::vector<std::string> kPreviewNotes;

json::Json write_deploy_file(const DeployFile& f);
json::Json write_deployment_preview(const DeploymentPreview& p);
json::Json write_deployment_result(const DeploymentResult& r);
json::Json write_one_click_result(const OneClickDeploymentResult& r);
Result<DeployFile> read_deploy_file(const json::Value& v);
Result<DeploymentPreview> read_deployment_preview(const json::Value& v);

// A UUID in one of its usual text forms: 32 hex digits, the hyphenated form,
// the hyphenated form in braces, or "urn:uuid:" and the hyphenated form.
bool is_uuid_text(std::string_view text);

// The one form the launcher writes backup ids in: 36 characters, hyphenated,
// lower case. Only it names a backup folder on a server; another form of the
// same UUID would name a folder no deployment ever made.
bool is_backup_id_text(std::string_view text);

// Seconds since 1970 (0 before it); the clock callers inject in tests.
using UnixClock = std::function<std::uint64_t()>;
std::uint64_t unix_time_now();

// The cache file of a preview id (the text as received), making the folder.
Result<std::filesystem::path> preview_cache_path(AppHandle& app, std::string_view preview_id);
// Writes the preview's cache file and prunes long-expired ones.
Status store_deployment_preview(AppHandle& app, const DeploymentPreview& preview, const UnixClock& clock = unix_time_now);
// Reads a stored preview back and checks its identity and its age.
Result<DeploymentPreview> load_deployment_preview(AppHandle& app, std::string_view preview_id,
                                                  const UnixClock& clock = unix_time_now);

// The summaries of the loader and Minecraft-version issues, in order.
std::vector<std::string> blocking_issue_summaries(const std::vector<diagnostics::CompatibilityIssue>& issues);
// Marks the files of mods that the report blocks as "incompatible".
void mark_incompatible_mods(std::vector<DeployFile>& files, const diagnostics::CompatibilityReport& report);
// The file's path when it is recommended; sets `needs_review` when the file
// needs a choice (never clears it).
std::optional<std::string> recommend_deploy_file(const DeployFile& file, const std::optional<servers::Selection>& choices,
                                                 bool& needs_review);
// SHA-256 → selected, for every "config" and "unknown" file (a later file
// with the same hash wins).
std::map<std::string, bool> collect_review_decisions(const std::vector<DeployFile>& files,
                                                     const std::set<std::string>& selected);

}  // namespace kelvo::deploy
