#include "gamefiles/version_manifest.hpp"

#include "core/text.hpp"
#include "gamefiles/metadata_records.hpp"

namespace kelvo::gamefiles {

Result<VersionReference> read_version_reference(const json::Record& record) {
  VersionReference r;
  KELVO_ASSIGN_OR_RETURN(r.id, record.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(r.url, record.req_string("url"));
  KELVO_ASSIGN_OR_RETURN(r.sha1, record.req_string("sha1"));
  KELVO_ASSIGN_OR_RETURN(r.type, record.string_or("type", ""));
  return r;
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

const VersionReference* find_version(const VersionManifest& manifest,
                                     std::string_view game_version) {
  for (const auto& v : manifest.versions) {
    if (v.id == game_version) return &v;
  }
  return nullptr;
}

std::vector<std::string> release_version_ids(const VersionManifest& manifest) {
  std::vector<std::string> ids;
  for (const auto& v : manifest.versions) {
    if (text::ascii_iequals(v.type, "release")) ids.push_back(v.id);
  }
  return ids;
}

}  // namespace kelvo::gamefiles
