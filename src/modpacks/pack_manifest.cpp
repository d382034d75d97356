/*
 * Reads, writes and checks the launcher's own pack manifest. Reading settles only the shape of the
 * JSON: member types, required members and, for file entries, no unknown names. The check of a
 * received code snapshot is a separate step that callers must run on the result, because the
 * reader accepts any format number, path or size that fits its type. Both writers share one JSON
 * builder and differ in whether `files` may appear and in layout.
 */
#include "modpacks/pack_manifest.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "modpacks/pack_paths.hpp"
#include "servers/server_versions.hpp"

namespace kelvo::modpacks {

namespace {

// These names must stay in step with the reads in read_snapshot_file and the entries manifest_json
// writes: a member written but not listed here would make the launcher refuse its own snapshots.
constexpr std::array<std::string_view, 7> kSnapshotFileMembers = {"path",   "provider", "projectId", "releaseId",
                                                                  "size",   "sha512",   "sha1"};
constexpr std::uint64_t kMaxSnapshotFileSize = 512ull * 1024 * 1024;
constexpr std::uint64_t kMaxSnapshotTotal = 12ull * 1024 * 1024 * 1024;
constexpr std::size_t kMaxSnapshotFiles = 5000;

// The value is read twice: as a map to see every member name, and as a record for the typed reads.
// An unknown member is refused with its place in the document, unlike in the manifest itself,
// where it is ignored.
Result<SnapshotFile> read_snapshot_file(const json::Value& value) {
  KELVO_ASSIGN_OR_RETURN(const json::Record record, value.as_record());
  KELVO_ASSIGN_OR_RETURN(const json::Members members, value.as_map());
  for (const auto& [name, member] : members)
    if (std::find(kSnapshotFileMembers.begin(), kSnapshotFileMembers.end(), name) == kSnapshotFileMembers.end())
      return fail(fmt::format("{} has the unknown member \"{}\".", value.pointer(), name));
  SnapshotFile file;
  KELVO_ASSIGN_OR_RETURN(file.path, record.req_string("path"));
  KELVO_ASSIGN_OR_RETURN(file.provider, record.req_string("provider"));
  KELVO_ASSIGN_OR_RETURN(file.projectId, record.req_string("projectId"));
  KELVO_ASSIGN_OR_RETURN(file.releaseId, record.req_string("releaseId"));
  KELVO_ASSIGN_OR_RETURN(file.size, record.req_u64("size"));
  KELVO_ASSIGN_OR_RETURN(file.sha512, record.req_string("sha512"));
  KELVO_ASSIGN_OR_RETURN(file.sha1, record.req_string("sha1"));
  return file;
}

// Optional parts are left out rather than written as null or an empty array. This reads back
// unchanged, since the reader takes a missing `loaderVersion` as none and missing `files` as an
// empty list.
json::Json manifest_json(const KelvoPackManifest& m, bool with_files) {
  json::Json out = json::Json::object();
  out["formatVersion"] = m.formatVersion;
  out["name"] = m.name;
  out["version"] = m.version;
  out["gameVersion"] = m.gameVersion;
  out["loader"] = m.loader;
  if (m.loaderVersion) out["loaderVersion"] = *m.loaderVersion;
  if (with_files && !m.files.empty()) {
    json::Json files = json::Json::array();
    for (const SnapshotFile& f : m.files) {
      json::Json entry = json::Json::object();
      entry["path"] = f.path;
      entry["provider"] = f.provider;
      entry["projectId"] = f.projectId;
      entry["releaseId"] = f.releaseId;
      entry["size"] = f.size;
      entry["sha512"] = f.sha512;
      entry["sha1"] = f.sha1;
      files.push_back(std::move(entry));
    }
    out["files"] = std::move(files);
  }
  return out;
}

// The exact length tells the digests apart: 128 digits are the 64 bytes of a SHA-512 and 40 are
// the 20 bytes of a SHA-1.
bool is_hex_of_length(std::string_view s, std::size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), text::is_hex_digit);
}

// Spelled-out ASCII ranges keep the answer independent of the locale. "0.15.11" passes; "0.15+1",
// a space or a slash does not.
bool is_pinned_loader_version(std::string_view v) {
  return !v.empty() && v.size() <= 100 && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

}  // namespace

// The first failed read ends it, so `m` is returned only when complete. `formatVersion` is not
// compared with a known format here.
Result<KelvoPackManifest> read_kelvo_pack_manifest(std::string_view text) {
  KELVO_ASSIGN_OR_RETURN(const json::Document doc, json::parse(text));
  KELVO_ASSIGN_OR_RETURN(const json::Record record, doc.root().as_record());
  KelvoPackManifest m;
  KELVO_ASSIGN_OR_RETURN(m.formatVersion, record.req_u8("formatVersion"));
  KELVO_ASSIGN_OR_RETURN(m.name, record.req_string("name"));
  KELVO_ASSIGN_OR_RETURN(m.version, record.req_string("version"));
  KELVO_ASSIGN_OR_RETURN(m.gameVersion, record.req_string("gameVersion"));
  KELVO_ASSIGN_OR_RETURN(m.loader, record.req_string("loader"));
  KELVO_ASSIGN_OR_RETURN(m.loaderVersion, record.opt_string("loaderVersion"));
  KELVO_ASSIGN_OR_RETURN(const std::vector<json::Value> files, record.array_or("files", {}));
  KELVO_ASSIGN_OR_RETURN(m.files, json::read_each<SnapshotFile>(files, read_snapshot_file));
  return m;
}

std::string write_kelvo_pack_manifest_pretty(const KelvoPackManifest& manifest) {
  // Pinned files are dropped here even if the manifest holds some.
  return json::to_pretty(manifest_json(manifest, false));
}

std::string write_kelvo_pack_manifest_compact(const KelvoPackManifest& manifest) {
  return json::to_compact(manifest_json(manifest, true));
}

// Only the entry itself is judged. Repeated paths and the combined size need the whole list and
// are checked in check_code_snapshot_manifest.
bool validate_snapshot_file(const SnapshotFile& file) {
  return is_shareable_content_path(file.path) && file.size >= 1 && file.size <= kMaxSnapshotFileSize &&
         is_hex_of_length(file.sha512, 128) && is_hex_of_length(file.sha1, 40) &&
         are_valid_provider_ids(file.provider, file.projectId, file.releaseId);
}

Status check_code_snapshot_manifest(const KelvoPackManifest& manifest) {
  KELVO_TRY(servers::validate_version_and_loader(manifest.gameVersion, manifest.loader));
  // Trimming serves only the test for a blank name; the 100-byte limit counts the name as given,
  // outer spaces included. Sizes are bytes, so a name in a non-Latin script reaches the limit with
  // fewer characters.
  if (manifest.formatVersion != 2 || text::trim(manifest.name).empty() || manifest.name.size() > 100 ||
      manifest.version.size() > 80 || manifest.files.size() > kMaxSnapshotFiles)
    return fail("Invalid code snapshot manifest. Update Kelvo if this format is newer.");
  std::unordered_set<std::string> seen;
  seen.reserve(manifest.files.size());
  std::uint64_t total = 0;
  for (const SnapshotFile& file : manifest.files) {
    // The insert both records the path and reports a repeat. Lowercasing first makes "mods/A.jar"
    // and "mods/a.jar" clash, as they would be one file on a file system that ignores case. An
    // invalid entry stops before its size is counted.
    if (!validate_snapshot_file(file) || !seen.insert(text::unicode_lower(file.path)).second)
      return fail("The code snapshot has an unsafe or duplicate content reference.");
    // Each size is at most 512 MiB and there are at most 5,000: no overflow.
    total += file.size;
    // Exactly 12 GiB is allowed: 24 files of 512 MiB pass, and one more byte fails.
    if (total > kMaxSnapshotTotal) return fail("Snapshot content exceeds 12 GB.");
  }
  // A missing loader version passes, but a present, empty one is refused.
  if (manifest.loaderVersion && !is_pinned_loader_version(*manifest.loaderVersion))
    return fail("Invalid pinned loader version.");
  return ok();
}

}  // namespace kelvo::modpacks
