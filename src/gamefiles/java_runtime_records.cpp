/*
 * Turns the bytes of the runtime index and of a runtime's manifest into typed records, and looks
 * up one entry in the index. The two functions that take bytes parse the document and pass its
 * nested values to small readers, each handling one kind of JSON record. An error from a nested
 * reader is handed up to the caller in place of a result. Values are only read here; comparing
 * hashes and judging paths and links is left to the installer.
 */
#include "gamefiles/java_runtime_records.hpp"

namespace kelvo::gamefiles {

Result<JavaRuntimeManifestReference> read_java_runtime_manifest_reference(
    const json::Record& record) {
  JavaRuntimeManifestReference r;
  // All three fields are required: the installer fetches by `url` and checks the bytes against
  // `sha1` and `size`.
  KELVO_ASSIGN_OR_RETURN(r.url, record.req_string("url"));
  KELVO_ASSIGN_OR_RETURN(r.sha1, record.req_string("sha1"));
  KELVO_ASSIGN_OR_RETURN(r.size, record.req_u64("size"));
  return r;
}

Result<JavaRuntimeEntry> read_java_runtime_entry(const json::Record& record) {
  JavaRuntimeEntry e;
  KELVO_ASSIGN_OR_RETURN(auto manifest, record.req_record("manifest"));
  KELVO_ASSIGN_OR_RETURN(e.manifest, read_java_runtime_manifest_reference(manifest));
  return e;
}

// The document nests platform name, component name and a list of entries. The two lambdas below
// follow that nesting from the inside out.
Result<JavaRuntimeIndex> read_java_runtime_index(std::string_view bytes) {
  KELVO_ASSIGN_OR_RETURN(auto doc, parse_metadata_document(bytes));
  KELVO_ASSIGN_OR_RETURN(auto platforms, doc.root().as_map());
  auto read_component = [](const json::Value& v) -> Result<std::vector<JavaRuntimeEntry>> {
    KELVO_ASSIGN_OR_RETURN(auto items, v.as_array());
    return json::read_each<JavaRuntimeEntry>(items,
                                       json::record_of<JavaRuntimeEntry>(read_java_runtime_entry));
  };
  auto read_platform =
      [&](const json::Value& v) -> Result<std::map<std::string, std::vector<JavaRuntimeEntry>>> {
    KELVO_ASSIGN_OR_RETURN(auto components, v.as_map());
    return json::read_map<std::vector<JavaRuntimeEntry>>(components, read_component);
  };
  JavaRuntimeIndex index;
  // The extra parentheses keep the comma between the map's template arguments from splitting the
  // macro's arguments.
  KELVO_ASSIGN_OR_RETURN(
      index.platforms,
      (json::read_map<std::map<std::string, std::vector<JavaRuntimeEntry>>>(platforms, read_platform)));
  return index;
}

Result<JavaRuntimeDownloads> read_java_runtime_downloads(const json::Record& record) {
  JavaRuntimeDownloads d;
  KELVO_ASSIGN_OR_RETURN(auto raw, record.req_record("raw"));
  KELVO_ASSIGN_OR_RETURN(d.raw, read_download_artifact(raw));
  return d;
}

// Only `type` is required, since the other fields depend on it. The installer later refuses a
// "file" without downloads and a "link" without a target.
Result<JavaRuntimeFile> read_java_runtime_file(const json::Record& record) {
  JavaRuntimeFile f;
  KELVO_ASSIGN_OR_RETURN(f.type, record.req_string("type"));
  KELVO_ASSIGN_OR_RETURN(auto downloads, record.opt_record("downloads"));
  // Absent downloads are fine, but a present record that cannot be read fails the whole entry.
  if (downloads) {
    KELVO_ASSIGN_OR_RETURN(auto d, read_java_runtime_downloads(*downloads));
    f.downloads = std::move(d);
  }
  KELVO_ASSIGN_OR_RETURN(f.executable, record.opt_bool("executable"));
  KELVO_ASSIGN_OR_RETURN(f.target, record.opt_string("target"));
  return f;
}

Result<JavaRuntimeManifest> read_java_runtime_manifest(std::string_view bytes) {
  KELVO_ASSIGN_OR_RETURN(auto doc, parse_metadata_document(bytes));
  KELVO_ASSIGN_OR_RETURN(auto root, doc.root().as_record());
  KELVO_ASSIGN_OR_RETURN(auto entries, root.req_map("files"));
  JavaRuntimeManifest m;
  KELVO_ASSIGN_OR_RETURN(
      m.files, json::read_map<JavaRuntimeFile>(entries, json::record_of<JavaRuntimeFile>(read_java_runtime_file)));
  return m;
}

// The result points into `index` and is valid only while that lives unchanged. An unknown
// platform, an unknown component and an empty list all give null, which the installer reports as
// not provided for this PC.
const JavaRuntimeEntry* find_java_runtime(const JavaRuntimeIndex& index,
                                          std::string_view platform,
                                          std::string_view component) {
  auto p = index.platforms.find(std::string(platform));
  if (p == index.platforms.end()) return nullptr;
  auto c = p->second.find(std::string(component));
  if (c == p->second.end() || c->second.empty()) return nullptr;
  // When a component lists several entries, the first one is taken and the rest are not
  // considered.
  return &c->second.front();
}

}  // namespace kelvo::gamefiles
