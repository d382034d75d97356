#pragma once
// The parts of the published Minecraft metadata that version, asset, library
// and Java runtime installs work from, and the Fabric loader list. Read by
// core/json's presence rules: every listed key is required, optional (missing
// or null leave the field absent) or empty when missing (missing gives the
// empty text, list or map; null is refused). Keys a record does not list are
// skipped. A fault anywhere refuses the whole document; the reader's message
// is for logs, and each caller shows its own fixed sentence. Never written
// back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::gamefiles {

// Parses one published document: one JSON value with only whitespace around
// it, at most `max_bytes`, nested less than 128 levels deep.
Result<json::Document> parse_metadata_document(std::string_view bytes,
                                               std::size_t max_bytes = json::kDefaultMaxBytes);

// Turns a reader's refusal into the caller's fixed sentence; the reader's
// description stays in the context for logs.
Error refused_as(std::string_view sentence, const Error& reader_error);

// The operating system a rule is limited to: {"name": "linux", "arch": "x86", "version": "^10\\."}.
struct RuleOperatingSystem {
  std::optional<std::string> name;
  std::optional<std::string> arch;
  std::optional<std::string> version;  // kept, never consulted
};
Result<RuleOperatingSystem> read_rule_operating_system(const json::Record& record);

// One rule of a library or a ruled argument:
//   {"action": "allow", "os": {"name": "osx"}}
//   {"action": "allow", "features": {"has_custom_resolution": true}}
struct Rule {
  std::string action;
  std::optional<RuleOperatingSystem> os;
  std::map<std::string, bool> features;
};
Result<Rule> read_rule(const json::Record& record);

// A file to fetch: the client jar, a library jar, a native jar by classifier,
// a Java runtime file.
//   {"path": "org/ow2/asm/asm/9.6/asm-9.6.jar", "sha1": "aa1c…", "size": 123,
//    "url": "https://libraries.minecraft.net/org/ow2/asm/asm/9.6/asm-9.6.jar"}
struct DownloadArtifact {
  std::optional<std::string> path;
  std::optional<std::string> sha1;
  std::optional<std::uint64_t> size;
  std::string url;  // required
};
Result<DownloadArtifact> read_download_artifact(const json::Record& record);

// `downloads` of the version metadata: {"client": DownloadArtifact, …}.
struct VersionDownloads {
  DownloadArtifact client;
};
Result<VersionDownloads> read_version_downloads(const json::Record& record);

// `assetIndex`: {"id": "5", "sha1": "…", "size": 412176, "totalSize": …, "url": "…"}.
struct AssetIndexReference {
  std::string id;
  std::string url;
  std::string sha1;
  std::uint64_t size = 0;
};
Result<AssetIndexReference> read_asset_index_reference(const json::Record& record);

// One value of the asset index's `objects`: {"hash": "…", "size": 8112}.
struct AssetObject {
  std::string hash;
  std::uint64_t size = 0;
};
Result<AssetObject> read_asset_object(const json::Record& record);

// The whole asset index document: {"objects": {"icons/icon_16x16.png": AssetObject, …}}.
struct AssetIndex {
  std::map<std::string, AssetObject> objects;
};
Result<AssetIndex> read_asset_index_record(const json::Record& record);
// Reads an asset index document (one JSON object, nothing after it).
Result<AssetIndex> read_asset_index(std::string_view bytes);

// `javaVersion`: {"component": "java-runtime-gamma", "majorVersion": 17}.
struct JavaVersion {
  std::uint32_t major_version = 0;
};
Result<JavaVersion> read_java_version(const json::Record& record);

// `downloads` of a library: {"artifact": DownloadArtifact, "classifiers": {name: DownloadArtifact}}.
struct LibraryDownloads {
  std::optional<DownloadArtifact> artifact;
  std::map<std::string, DownloadArtifact> classifiers;
};
Result<LibraryDownloads> read_library_downloads(const json::Record& record);

// One element of `libraries`:
//   {"name": "org.lwjgl:lwjgl:3.3.1:natives-linux",
//    "downloads": {"artifact": {…}}, "rules": [{"action": "allow", "os": {"name": "linux"}}]}
//   {"name": "net.fabricmc:fabric-loader:0.14.21", "url": "https://maven.fabricmc.net/"}
struct Library {
  std::string name;
  std::optional<LibraryDownloads> downloads;
  std::map<std::string, std::string> natives;
  std::vector<Rule> rules;
  std::optional<std::string> url;
};
Result<Library> read_library(const json::Record& record);

// `logging.client.file`.
struct LoggingFile {
  std::string id;
  std::string sha1;
  std::uint64_t size = 0;
  std::string url;
};
Result<LoggingFile> read_logging_file(const json::Record& record);

// `logging.client`: {"argument": "-Dlog4j.configurationFile=${path}", "file": {…}, "type": "log4j2-xml"}.
struct ClientLoggingConfiguration {
  std::string argument;
  LoggingFile file;
};
Result<ClientLoggingConfiguration> read_client_logging_configuration(const json::Record& record);

// `logging`: {"client": ClientLoggingConfiguration}.
struct LoggingConfiguration {
  std::optional<ClientLoggingConfiguration> client;
};
Result<LoggingConfiguration> read_logging_configuration(const json::Record& record);

// `loader` of one Fabric loader list entry: {"separator": ".", "build": 21,
// "maven": "net.fabricmc:fabric-loader:0.14.21", "version": "0.14.21", "stable": true}.
struct FabricLoaderVersion {
  std::string version;
  bool stable = false;
};
Result<FabricLoaderVersion> read_fabric_loader_version(const json::Record& record);

// One element of /v2/versions/loader/<game>: {"loader": {…}, "intermediary": {…}, "launcherMeta": {…}}.
struct FabricLoaderEntry {
  FabricLoaderVersion loader;
};
Result<FabricLoaderEntry> read_fabric_loader_entry(const json::Record& record);
// Reads the Fabric loader list document (a JSON array).
Result<std::vector<FabricLoaderEntry>> read_fabric_loader_list(std::string_view bytes);

}  // namespace kelvo::gamefiles
