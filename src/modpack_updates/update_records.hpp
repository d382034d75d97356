#pragma once
// The records of a modpack update and their JSON form.
//
// A preview (`UpdatePlan`) lives as `.kelvo-update-plan.json` in its staging
// folder until it is applied or cancelled; every applied update leaves an
// `UpdateBackupRecord` as `record.json` in its backup folder, which tells the
// undo what changed, whether the update finished and whether it was already
// restored. Stored records are pretty JSON (two spaces, no final line
// break); command answers carry the same members compactly. Paths are
// relative to the instance folder with '/' between names; hashes are SHA-256
// in 64 lower-case hex digits.
//
//   {"path":"mods/sodium.jar","action":"replace","extra":false,
//    "source":"mods/sodium.jar","before":"9f86…","after":"2c26…"}
//
// Reading is strict: one JSON value and only whitespace after it, every
// member present (an `UpdateChange` may leave out `source`, `before` and
// `after`), no member twice, integers without sign, fraction or exponent,
// other members skipped. A snapshot repeating a path keeps the later value.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::modpack_updates {

// Relative path → SHA-256, ordered by the bytes of the path.
using ProfileSnapshot = std::map<std::string, std::string>;

inline constexpr std::string_view kUpdatePlanFile = ".kelvo-update-plan.json";
inline constexpr std::string_view kUpdateRecordFile = "record.json";
// The one size cap of stored records and profile metadata documents.
inline constexpr std::uint64_t kUpdateRecordLimit = 16'777'216;

struct UpdateChange {
  std::string path;
  std::string action;  // "add", "replace" or "remove"
  bool extra = false;  // a "remove" no staged mod accounts for
  std::optional<std::string> source;
  std::optional<std::string> before;
  std::optional<std::string> after;

  bool operator==(const UpdateChange&) const = default;
};

struct UpdatePlan {
  std::string id;
  std::string instanceId;
  std::string name;
  std::string packVersion;
  std::string gameVersion;
  std::string loader;
  std::vector<UpdateChange> changes;
  std::vector<std::string> keptFiles;
  std::uint64_t warningCount = 0;
  std::uint64_t created = 0;
  ProfileSnapshot before;
  ProfileSnapshot incoming;

  bool operator==(const UpdatePlan&) const = default;
};

struct UpdateBackupRecord {
  std::string id;
  std::string packVersion;
  std::vector<UpdateChange> changes;
  ProfileSnapshot before;
  ProfileSnapshot after;
  bool complete = false;
  bool undone = false;

  bool operator==(const UpdateBackupRecord&) const = default;
};

struct UpdateApplyResult {
  std::string backupId;
  std::string packVersion;
  std::uint64_t changedFiles = 0;

  bool operator==(const UpdateApplyResult&) const = default;
};

json::Json to_json(const UpdateChange& change);
json::Json to_json(const UpdatePlan& plan);
json::Json to_json(const UpdateBackupRecord& record);
json::Json to_json(const UpdateApplyResult& result);

// Strict readers of stored bytes. The error is for logs only: callers give
// their own fixed sentence.
Result<UpdatePlan> read_update_plan(std::string_view bytes);
Result<UpdateBackupRecord> read_update_backup(std::string_view bytes);

// The stored (pretty) form.
std::string write_update_plan(const UpdatePlan& plan);
std::string write_update_backup(const UpdateBackupRecord& record);

// Replace the target through the project's atomic writer (a flushed sibling
// temporary renamed over it), so a reader or a crash sees the old record or
// the new one. "An update record cannot be saved." when the bytes cannot be
// written, "An update record cannot be finalized." when the rename fails
// (the target then keeps its old content).
Status save_update_plan(const std::filesystem::path& target, const UpdatePlan& plan);
Status save_update_backup(const std::filesystem::path& target, const UpdateBackupRecord& record);

struct LoadedUpdatePlan {
  std::filesystem::path staging;
  UpdatePlan plan;
};

// The stored plan of `plan_id` beside `profile`: the staging folder must
// exist unlinked (its sentences), the file be at most 16 MiB ("The update
// preview is too large."), readable ("The update preview is unavailable."),
// valid ("Invalid update preview.") and name this plan ("Invalid update
// preview identity.").
Result<LoadedUpdatePlan> load_update_plan(const std::filesystem::path& profile, std::string_view plan_id);

// One JSON value of any kind read from a profile metadata file, or
// `fallback` when the file is not there (its metadata cannot be read). A
// file that cannot be read or parsed: "Invalid content metadata. No live
// profile files were changed."; over 16 MiB: "Profile metadata exceeds the
// safety limit.".
Result<json::Json> read_profile_metadata_json(const std::filesystem::path& path, json::Json fallback);

}  // namespace kelvo::modpack_updates
