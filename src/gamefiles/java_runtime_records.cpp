#include "gamefiles/java_runtime_records.hpp"

#include "gamefiles/record_reading.hpp"

namespace kelvo::gamefiles {

using detail::read_each;
using detail::read_map;
using detail::record_of;

Result<JavaRuntimeManifestReference> read_java_runtime_manifest_reference(
    const json::Record& record) {
  JavaRuntimeManifestReference r;
  KELVO_ASSIGN_OR_RETURN(r.url, detail::required_text(record, "url"));
  KELVO_ASSIGN_OR_RETURN(r.sha1, detail::required_text(record, "sha1"));
  KELVO_ASSIGN_OR_RETURN(r.size, detail::required_u64(record, "size"));
  return r;
}

Result<JavaRuntimeEntry> read_java_runtime_entry(const json::Record& record) {
  JavaRuntimeEntry e;
  KELVO_ASSIGN_OR_RETURN(auto manifest, detail::required_record(record, "manifest"));
  KELVO_ASSIGN_OR_RETURN(e.manifest, read_java_runtime_manifest_reference(manifest));
  return e;
}

Result<JavaRuntimeIndex> read_java_runtime_index(std::string_view bytes) {
  KELVO_ASSIGN_OR_RETURN(auto doc, detail::parse_document(bytes));
  KELVO_ASSIGN_OR_RETURN(auto platforms, doc.root().as_map());
  auto read_component = [](const json::Value& v) -> Result<std::vector<JavaRuntimeEntry>> {
    KELVO_ASSIGN_OR_RETURN(auto items, v.as_array());
    return read_each<JavaRuntimeEntry>(items,
                                       record_of<JavaRuntimeEntry>(read_java_runtime_entry));
  };
  auto read_platform =
      [&](const json::Value& v) -> Result<std::map<std::string, std::vector<JavaRuntimeEntry>>> {
    KELVO_ASSIGN_OR_RETURN(auto components, v.as_map());
    return read_map<std::vector<JavaRuntimeEntry>>(components, read_component);
  };
  JavaRuntimeIndex index;
  KELVO_ASSIGN_OR_RETURN(
      index.platforms,
      (read_map<std::map<std::string, std::vector<JavaRuntimeEntry>>>(platforms, read_platform)));
  return index;
}

Result<JavaRuntimeDownloads> read_java_runtime_downloads(const json::Record& record) {
  JavaRuntimeDownloads d;
  KELVO_ASSIGN_OR_RETURN(auto raw, detail::required_record(record, "raw"));
  KELVO_ASSIGN_OR_RETURN(d.raw, read_download_artifact(raw));
  return d;
}

Result<JavaRuntimeFile> read_java_runtime_file(const json::Record& record) {
  JavaRuntimeFile f;
  KELVO_ASSIGN_OR_RETURN(f.type, detail::required_text(record, "type"));
  KELVO_ASSIGN_OR_RETURN(auto downloads, detail::optional_record(record, "downloads"));
  if (downloads) {
    KELVO_ASSIGN_OR_RETURN(auto d, read_java_runtime_downloads(*downloads));
    f.downloads = std::move(d);
  }
  KELVO_ASSIGN_OR_RETURN(f.executable, detail::optional_bool(record, "executable"));
  KELVO_ASSIGN_OR_RETURN(f.target, detail::optional_text(record, "target"));
  return f;
}

Result<JavaRuntimeManifest> read_java_runtime_manifest(std::string_view bytes) {
  KELVO_ASSIGN_OR_RETURN(auto doc, detail::parse_document(bytes));
  KELVO_ASSIGN_OR_RETURN(auto root, doc.root().as_record());
  KELVO_ASSIGN_OR_RETURN(auto files, detail::required(root, "files"));
  KELVO_ASSIGN_OR_RETURN(auto entries, files.as_map());
  JavaRuntimeManifest m;
  KELVO_ASSIGN_OR_RETURN(
      m.files, read_map<JavaRuntimeFile>(entries, record_of<JavaRuntimeFile>(read_java_runtime_file)));
  return m;
}

const JavaRuntimeEntry* find_java_runtime(const JavaRuntimeIndex& index,
                                          std::string_view platform,
                                          std::string_view component) {
  auto p = index.platforms.find(std::string(platform));
  if (p == index.platforms.end()) return nullptr;
  auto c = p->second.find(std::string(component));
  if (c == p->second.end() || c->second.empty()) return nullptr;
  return &c->second.front();
}

}  // namespace kelvo::gamefiles
