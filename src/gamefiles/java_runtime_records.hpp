#pragma once
// The two documents Mojang publishes for its Java runtimes.
//
// The runtime index (all.json): platform key → component → entries:
//   {"linux": {"java-runtime-gamma": [{"availability": {…},
//       "manifest": {"sha1": "…", "size": 82665, "url": "https://piston-meta.mojang.com/v1/packages/…/manifest.json"},
//       "version": {"name": "17.0.8", "released": "…"}}], …}, "windows-x64": {…}, …}
//
// The file manifest of one component:
//   {"files": {"bin": {"type": "directory"},
//              "bin/java": {"type": "file", "executable": true,
//                           "downloads": {"lzma": {…}, "raw": {"sha1": "…", "size": 12, "url": "…"}}},
//              "legal/java.desktop/LICENSE": {"type": "link", "target": "../java.base/LICENSE"}}}

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "gamefiles/metadata_records.hpp"

namespace kelvo::gamefiles {

// `manifest` of an index entry.
struct JavaRuntimeManifestReference {
  std::string url;
  std::string sha1;
  std::uint64_t size = 0;
};
Result<JavaRuntimeManifestReference> read_java_runtime_manifest_reference(const json::Record& record);

// One element of a component's list.
struct JavaRuntimeEntry {
  JavaRuntimeManifestReference manifest;
};
Result<JavaRuntimeEntry> read_java_runtime_entry(const json::Record& record);

// platform key → component name → entries. Every platform is read, so a
// fault in any of them refuses the whole index.
struct JavaRuntimeIndex {
  std::map<std::string, std::map<std::string, std::vector<JavaRuntimeEntry>>> platforms;
};
Result<JavaRuntimeIndex> read_java_runtime_index(std::string_view bytes);

// `downloads` of a file entry; `lzma` is skipped.
struct JavaRuntimeDownloads {
  DownloadArtifact raw;
};
Result<JavaRuntimeDownloads> read_java_runtime_downloads(const json::Record& record);

// One value of `files`. Linux and macOS manifests mark executables and hold
// links; `executable` and `target` are read for those.
struct JavaRuntimeFile {
  std::string type;  // "directory", "file", "link" or any other text
  std::optional<JavaRuntimeDownloads> downloads;
  std::optional<bool> executable;
  std::optional<std::string> target;  // of a link, relative to the link's folder
};
Result<JavaRuntimeFile> read_java_runtime_file(const json::Record& record);

// The file manifest: relative path (with '/') → entry. Sorted by path, so a
// folder comes before what it holds.
struct JavaRuntimeManifest {
  std::map<std::string, JavaRuntimeFile> files;
};
Result<JavaRuntimeManifest> read_java_runtime_manifest(std::string_view bytes);

// index → platform → component → first entry, or null.
const JavaRuntimeEntry* find_java_runtime(const JavaRuntimeIndex& index, std::string_view platform,
                                          std::string_view component);

}  // namespace kelvo::gamefiles
