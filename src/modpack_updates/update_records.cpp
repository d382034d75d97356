/*
 * Converts update plans, backup records and apply results to JSON, and reads the first two back
 * from stored bytes. Writing goes from to_json through the pretty printer to save_record; reading
 * goes from read_root through the typed member readers, which stop at the first error. Loading a
 * plan adds checks of its folder, size and identity. Member names are spelled out separately in
 * writers and readers, so a change to one needs the same change in the other.
 */
#include "modpack_updates/update_records.hpp"

#include <sys/stat.h>

#include "core/fs.hpp"
#include "modpack_updates/update_paths.hpp"

namespace kelvo::modpack_updates {

namespace stdfs = std::filesystem;

namespace {

// An empty snapshot becomes an empty object, so the member is still present for read_snapshot,
// which requires it.
json::Json snapshot_json(const ProfileSnapshot& snapshot) {
  json::Json out = json::Json::object();
  for (const auto& [path, hash] : snapshot) out[path] = hash;
  return out;
}

json::Json changes_json(const std::vector<UpdateChange>& changes) {
  json::Json out = json::Json::array();
  for (const auto& change : changes) out.push_back(to_json(change));
  return out;
}

// `source`, `before` and `after` are optional because they depend on the action: an add has no
// `before`, and a remove has neither `source` nor `after`.
Result<UpdateChange> read_change(const json::Record& r) {
  UpdateChange change;
  KELVO_ASSIGN_OR_RETURN(change.path, r.req_string("path"));
  KELVO_ASSIGN_OR_RETURN(change.action, r.req_string("action"));
  KELVO_ASSIGN_OR_RETURN(change.extra, r.req_bool("extra"));
  KELVO_ASSIGN_OR_RETURN(change.source, r.opt_string("source"));
  KELVO_ASSIGN_OR_RETURN(change.before, r.opt_string("before"));
  KELVO_ASSIGN_OR_RETURN(change.after, r.opt_string("after"));
  return change;
}

// Each element goes through read_change, so one bad change fails the whole list instead of being
// dropped.
Result<std::vector<UpdateChange>> read_changes(const json::Record& r) {
  KELVO_ASSIGN_OR_RETURN(auto values, r.req_array("changes"));
  return json::read_each<UpdateChange>(values, json::record_of<UpdateChange>(read_change));
}

Result<ProfileSnapshot> read_snapshot(const json::Record& r, std::string_view key) {
  KELVO_ASSIGN_OR_RETURN(auto members, r.req_map(key));
  ProfileSnapshot out;
  for (const auto& [path, value] : members) {
    KELVO_ASSIGN_OR_RETURN(auto hash, value.as_string());
    // Assigning rather than inserting is what makes the later value win when a path is repeated.
    out.insert_or_assign(path, std::move(hash));
  }
  return out;
}

Result<json::Record> read_root(std::string_view bytes) {
  // The cap is applied here too, since the readers accept bytes from any caller and not just from
  // a capped file read.
  KELVO_ASSIGN_OR_RETURN(auto doc, json::parse(bytes, json::Limits{.max_bytes = kUpdateRecordLimit}));
  return doc.root().as_record();
}

Status save_record(const stdfs::path& target, const std::string& bytes) {
  auto written = fs::write_atomic(target, bytes);
  if (written.has_value()) return ok();
  // The writer has removed its temporary; whether the bytes or the rename
  // failed decides the sentence. A target name held by a folder, or a folder
  // that is gone, is a failed rename; anything else a failed write.
  std::error_code ec;
  // Looks at the target name itself without following it, so a link to a folder does not count as
  // a folder.
  const auto status = stdfs::symlink_status(target, ec);
  if (!ec && stdfs::is_directory(status)) return fail("An update record cannot be finalized.");
  return fail("An update record cannot be saved.");
}

}  // namespace

// Absent values are written as null rather than left out, so each change carries the same six
// members.
json::Json to_json(const UpdateChange& change) {
  json::Json out = json::Json::object();
  out["path"] = change.path;
  out["action"] = change.action;
  out["extra"] = change.extra;
  out["source"] = json::text_or_null(change.source);
  out["before"] = json::text_or_null(change.before);
  out["after"] = json::text_or_null(change.after);
  return out;
}

// Holds both full snapshots besides the changes, so the size grows with the number of files in the
// profile and the pack, not just with the number of differences.
json::Json to_json(const UpdatePlan& plan) {
  json::Json out = json::Json::object();
  out["id"] = plan.id;
  out["instanceId"] = plan.instanceId;
  out["name"] = plan.name;
  out["packVersion"] = plan.packVersion;
  out["gameVersion"] = plan.gameVersion;
  out["loader"] = plan.loader;
  out["changes"] = changes_json(plan.changes);
  out["keptFiles"] = plan.keptFiles;
  out["warningCount"] = plan.warningCount;
  out["created"] = plan.created;
  out["before"] = snapshot_json(plan.before);
  out["incoming"] = snapshot_json(plan.incoming);
  return out;
}

json::Json to_json(const UpdateBackupRecord& record) {
  json::Json out = json::Json::object();
  out["id"] = record.id;
  out["packVersion"] = record.packVersion;
  out["changes"] = changes_json(record.changes);
  out["before"] = snapshot_json(record.before);
  out["after"] = snapshot_json(record.after);
  // The undo depends on these two flags: `complete` selects the strict restore over the rollback,
  // and `undone` refuses a second restore.
  out["complete"] = record.complete;
  out["undone"] = record.undone;
  return out;
}

// This one has no reader here.
json::Json to_json(const UpdateApplyResult& result) {
  json::Json out = json::Json::object();
  out["backupId"] = result.backupId;
  out["packVersion"] = result.packVersion;
  out["changedFiles"] = result.changedFiles;
  return out;
}

// The plan is filled member by member and returned only when all were read, so a caller never sees
// a half-filled one.
Result<UpdatePlan> read_update_plan(std::string_view bytes) {
  KELVO_ASSIGN_OR_RETURN(auto r, read_root(bytes));
  UpdatePlan plan;
  KELVO_ASSIGN_OR_RETURN(plan.id, r.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(plan.instanceId, r.req_string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(plan.name, r.req_string("name"));
  KELVO_ASSIGN_OR_RETURN(plan.packVersion, r.req_string("packVersion"));
  KELVO_ASSIGN_OR_RETURN(plan.gameVersion, r.req_string("gameVersion"));
  KELVO_ASSIGN_OR_RETURN(plan.loader, r.req_string("loader"));
  KELVO_ASSIGN_OR_RETURN(plan.changes, read_changes(r));
  KELVO_ASSIGN_OR_RETURN(plan.keptFiles, r.req_string_array("keptFiles"));
  KELVO_ASSIGN_OR_RETURN(plan.warningCount, r.req_u64("warningCount"));
  KELVO_ASSIGN_OR_RETURN(plan.created, r.req_u64("created"));
  KELVO_ASSIGN_OR_RETURN(plan.before, read_snapshot(r, "before"));
  KELVO_ASSIGN_OR_RETURN(plan.incoming, read_snapshot(r, "incoming"));
  return plan;
}

// Both flags are required, so a record lacking them is an error and does not fall back to the
// false defaults of the struct.
Result<UpdateBackupRecord> read_update_backup(std::string_view bytes) {
  KELVO_ASSIGN_OR_RETURN(auto r, read_root(bytes));
  UpdateBackupRecord record;
  KELVO_ASSIGN_OR_RETURN(record.id, r.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(record.packVersion, r.req_string("packVersion"));
  KELVO_ASSIGN_OR_RETURN(record.changes, read_changes(r));
  KELVO_ASSIGN_OR_RETURN(record.before, read_snapshot(r, "before"));
  KELVO_ASSIGN_OR_RETURN(record.after, read_snapshot(r, "after"));
  KELVO_ASSIGN_OR_RETURN(record.complete, r.req_bool("complete"));
  KELVO_ASSIGN_OR_RETURN(record.undone, r.req_bool("undone"));
  return record;
}

// The preview also calls this to measure a plan before saving it, so the text must stay identical
// to what save_update_plan stores.
std::string write_update_plan(const UpdatePlan& plan) { return json::to_pretty(to_json(plan)); }
std::string write_update_backup(const UpdateBackupRecord& record) { return json::to_pretty(to_json(record)); }

// Does not check the size; prepare_modpack_update does that beforehand, and load_update_plan
// refuses a larger file.
Status save_update_plan(const stdfs::path& target, const UpdatePlan& plan) {
  return save_record(target, write_update_plan(plan));
}

// Restoring calls this again on the same file once `undone` is set, replacing the earlier record.
Status save_update_backup(const stdfs::path& target, const UpdateBackupRecord& record) {
  return save_record(target, write_update_backup(record));
}

// The checks run from cheap to costly: folder, file size, bytes, JSON, and last the id.
Result<LoadedUpdatePlan> load_update_plan(const stdfs::path& profile, std::string_view plan_id) {
  KELVO_ASSIGN_OR_RETURN(auto staging, resolve_update_staging_dir(profile, plan_id));
  const auto file = staging / kUpdatePlanFile;
  struct ::stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail("The update preview is unavailable.");
  if (static_cast<std::uint64_t>(st.st_size) > kUpdateRecordLimit) return fail("The update preview is too large.");
  // The read has its own cap because the file may grow after its size was taken; both cases give
  // the same sentence.
  auto bytes = fs::read_capped(file, kUpdateRecordLimit);
  if (!bytes.has_value()) {
    if (bytes.error().kind == fs::ReadFailure::too_large) return fail("The update preview is too large.");
    return fail("The update preview is unavailable.");
  }
  auto plan = read_update_plan(*bytes);
  // The detailed parse error is dropped in favour of the fixed sentence.
  if (!plan.has_value()) return fail("Invalid update preview.");
  // Catches a plan file that sits in the staging folder of another plan.
  if (plan->id != plan_id) return fail("Invalid update preview identity.");
  return LoadedUpdatePlan{std::move(staging), std::move(*plan)};
}

Result<json::Json> read_profile_metadata_json(const stdfs::path& path, json::Json fallback) {
  struct ::stat st {};
  // Only a failed stat gives the fallback. It follows links, so a link to nothing counts as a
  // missing file too.
  if (::stat(path.c_str(), &st) != 0) return fallback;
  auto bytes = fs::read_capped(path, kUpdateRecordLimit);
  // From here on, failures are errors and never the fallback, so a damaged file is not mistaken
  // for a missing one.
  if (!bytes.has_value()) {
    if (bytes.error().kind == fs::ReadFailure::too_large) return fail("Profile metadata exceeds the safety limit.");
    return fail("Invalid content metadata. No live profile files were changed.");
  }
  auto doc = json::parse(*bytes, json::Limits{.max_bytes = kUpdateRecordLimit});
  if (!doc.has_value()) return fail("Invalid content metadata. No live profile files were changed.");
  // The root may be of any kind; checking for an object or array is left to the caller.
  return doc->root().to_json();
}

}  // namespace kelvo::modpack_updates
