/*
 * Reads the version manifest into VersionReference entries and keeps, beside an installed version
 * document, the entry it was checked against. The same reader and writer of one entry serve both
 * the manifest and those kept files, so an entry written here reads back with the same members.
 * Version ids link the two sides: forget_outdated_installed_references takes the folder names
 * below the versions folder as ids, looks them up in the manifest and removes the kept entries
 * whose SHA-1 has changed. Nothing is cached here; kept entries are read from disk when asked for.
 */
#include "gamefiles/version_manifest.hpp"

#include "core/fs.hpp"
#include "core/text.hpp"
#include "gamefiles/metadata_records.hpp"

namespace kelvo::gamefiles {

// `id`, `url` and `sha1` must be present or the read fails; only `type` may be missing and then
// becomes empty.
Result<VersionReference> read_version_reference(const json::Record& record) {
  VersionReference r;
  KELVO_ASSIGN_OR_RETURN(r.id, record.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(r.url, record.req_string("url"));
  KELVO_ASSIGN_OR_RETURN(r.sha1, record.req_string("sha1"));
  KELVO_ASSIGN_OR_RETURN(r.type, record.string_or("type", ""));
  return r;
}

// An empty `type` is left out instead of written as "", and read_version_reference turns the
// missing member back into an empty one, so the round trip loses nothing.
json::Json write_version_reference(const VersionReference& reference) {
  json::Json out = json::Json::object();
  out["id"] = reference.id;
  if (!reference.type.empty()) out["type"] = reference.type;
  out["url"] = reference.url;
  out["sha1"] = reference.sha1;
  return out;
}

Result<VersionManifest> read_version_manifest_record(const json::Record& record) {
  VersionManifest m;
  KELVO_ASSIGN_OR_RETURN(auto items, record.req_array("versions"));
  KELVO_ASSIGN_OR_RETURN(m.versions,
                         json::read_each<VersionReference>(
                             items, json::record_of<VersionReference>(read_version_reference)));
  return m;
}

Result<VersionManifest> read_version_manifest(std::string_view bytes) {
  KELVO_ASSIGN_OR_RETURN(auto doc, parse_metadata_document(bytes));
  KELVO_ASSIGN_OR_RETURN(auto root, doc.root().as_record());
  return read_version_manifest_record(root);
}

// A linear search; with duplicate ids the earlier entry wins. The pointer refers into
// `manifest.versions`, so it must not outlive the manifest or a change to that vector; nullptr
// means not listed.
const VersionReference* find_version(const VersionManifest& manifest,
                                     std::string_view game_version) {
  for (const auto& v : manifest.versions) {
    if (v.id == game_version) return &v;
  }
  return nullptr;
}

// For id "1.20.1" this gives `<versions_dir>/1.20.1/1.20.1.manifest-entry.json`.
std::filesystem::path installed_reference_file(const std::filesystem::path& versions_dir, std::string_view id) {
  return versions_dir / std::string(id) / (std::string(id) + std::string(kInstalledReferenceSuffix));
}

std::optional<VersionReference> read_installed_reference(const std::filesystem::path& versions_dir,
                                                         std::string_view id) {
  // The id becomes both a folder and a file name in the path below, so it is checked before the
  // path is built.
  if (!fs::is_portable_file_name(id)) return std::nullopt;
  auto bytes = fs::read_capped(installed_reference_file(versions_dir, id), 64 * 1024);
  if (!bytes.has_value()) return std::nullopt;
  auto doc = parse_metadata_document(*bytes);
  if (!doc.has_value()) return std::nullopt;
  auto root = doc->root().as_record();
  if (!root.has_value()) return std::nullopt;
  auto reference = read_version_reference(*root);
  // The kept entry must name the id it was looked up by, and an empty SHA-1 is refused because
  // there would be nothing to compare a saved document with.
  if (!reference.has_value() || reference->id != id || reference->sha1.empty()) return std::nullopt;
  return std::move(*reference);
}

Status write_installed_reference(const std::filesystem::path& versions_dir, const VersionReference& reference) {
  return fs::write_atomic(installed_reference_file(versions_dir, reference.id),
                          json::to_compact(write_version_reference(reference)));
}

void forget_outdated_installed_references(const std::filesystem::path& versions_dir, const VersionManifest& manifest) {
  std::error_code ec;
  std::filesystem::directory_iterator it(versions_dir, ec);
  // Without a readable versions folder there are no kept entries to drop.
  if (ec) return;
  for (const auto& entry : it) {
    const std::string id = entry.path().filename().string();
    const auto kept = read_installed_reference(versions_dir, id);
    // Plain files, and folders without a usable kept entry, end up here and are passed over.
    if (!kept) continue;
    const VersionReference* listed = find_version(manifest, id);
    // A version the manifest does not list (a loader's, or one withdrawn)
    // keeps its entry: nothing newer exists to fetch.
    if (listed == nullptr) continue;
    // Hex digests may differ in letter case alone: "AB12" and "ab12" count as the same document.
    if (text::ascii_lower(listed->sha1) == text::ascii_lower(kept->sha1)) continue;
    // Only the kept entry goes; the version document beside it stays. `ec` is not looked at, so an
    // entry that cannot be removed does not stop the loop.
    std::filesystem::remove(installed_reference_file(versions_dir, id), ec);
  }
}

std::vector<std::string> release_version_ids(const VersionManifest& manifest) {
  std::vector<std::string> ids;
  for (const auto& v : manifest.versions) {
    if (text::ascii_iequals(v.type, "release")) ids.push_back(v.id);
  }
  return ids;
}

}  // namespace kelvo::gamefiles
