#include "gamefiles/metadata_records.hpp"

#include "gamefiles/record_reading.hpp"

namespace kelvo::gamefiles {

using detail::list_or_empty;
using detail::map_or_empty;
using detail::optional_record;
using detail::optional_text;
using detail::optional_u64;
using detail::read_each;
using detail::read_map;
using detail::record_of;
using detail::required_bool;
using detail::required_record;
using detail::required_text;
using detail::required_u32;
using detail::required_u64;

Result<RuleOperatingSystem> read_rule_operating_system(const json::Record& record) {
  RuleOperatingSystem os;
  KELVO_ASSIGN_OR_RETURN(os.name, optional_text(record, "name"));
  KELVO_ASSIGN_OR_RETURN(os.arch, optional_text(record, "arch"));
  KELVO_ASSIGN_OR_RETURN(os.version, optional_text(record, "version"));
  return os;
}

Result<Rule> read_rule(const json::Record& record) {
  Rule rule;
  KELVO_ASSIGN_OR_RETURN(rule.action, required_text(record, "action"));
  KELVO_ASSIGN_OR_RETURN(auto os, optional_record(record, "os"));
  if (os) {
    KELVO_ASSIGN_OR_RETURN(auto read, read_rule_operating_system(*os));
    rule.os = std::move(read);
  }
  KELVO_ASSIGN_OR_RETURN(auto features, map_or_empty(record, "features"));
  KELVO_ASSIGN_OR_RETURN(rule.features,
                         read_map<bool>(features, [](const json::Value& v) { return v.as_bool(); }));
  return rule;
}

Result<DownloadArtifact> read_download_artifact(const json::Record& record) {
  DownloadArtifact a;
  KELVO_ASSIGN_OR_RETURN(a.path, optional_text(record, "path"));
  KELVO_ASSIGN_OR_RETURN(a.sha1, optional_text(record, "sha1"));
  KELVO_ASSIGN_OR_RETURN(a.size, optional_u64(record, "size"));
  KELVO_ASSIGN_OR_RETURN(a.url, required_text(record, "url"));
  return a;
}

Result<VersionDownloads> read_version_downloads(const json::Record& record) {
  VersionDownloads d;
  KELVO_ASSIGN_OR_RETURN(auto client, required_record(record, "client"));
  KELVO_ASSIGN_OR_RETURN(d.client, read_download_artifact(client));
  return d;
}

Result<AssetIndexReference> read_asset_index_reference(const json::Record& record) {
  AssetIndexReference r;
  KELVO_ASSIGN_OR_RETURN(r.id, required_text(record, "id"));
  KELVO_ASSIGN_OR_RETURN(r.url, required_text(record, "url"));
  KELVO_ASSIGN_OR_RETURN(r.sha1, required_text(record, "sha1"));
  KELVO_ASSIGN_OR_RETURN(r.size, required_u64(record, "size"));
  return r;
}

Result<AssetObject> read_asset_object(const json::Record& record) {
  AssetObject o;
  KELVO_ASSIGN_OR_RETURN(o.hash, required_text(record, "hash"));
  KELVO_ASSIGN_OR_RETURN(o.size, required_u64(record, "size"));
  return o;
}

Result<AssetIndex> read_asset_index_record(const json::Record& record) {
  AssetIndex index;
  KELVO_ASSIGN_OR_RETURN(auto objects, detail::required(record, "objects"));
  KELVO_ASSIGN_OR_RETURN(auto entries, objects.as_map());
  KELVO_ASSIGN_OR_RETURN(index.objects,
                         read_map<AssetObject>(entries, record_of<AssetObject>(read_asset_object)));
  return index;
}

Result<AssetIndex> read_asset_index(std::string_view bytes) {
  // Stored indexes are read back from disk; real ones are under 1 MiB, the
  // cap only keeps a damaged file from filling memory.
  KELVO_ASSIGN_OR_RETURN(auto doc, detail::parse_document(bytes, 64u * 1024u * 1024u));
  KELVO_ASSIGN_OR_RETURN(auto root, doc.root().as_record());
  return read_asset_index_record(root);
}

Result<JavaVersion> read_java_version(const json::Record& record) {
  JavaVersion v;
  KELVO_ASSIGN_OR_RETURN(v.major_version, required_u32(record, "majorVersion"));
  return v;
}

Result<LibraryDownloads> read_library_downloads(const json::Record& record) {
  LibraryDownloads d;
  KELVO_ASSIGN_OR_RETURN(auto artifact, optional_record(record, "artifact"));
  if (artifact) {
    KELVO_ASSIGN_OR_RETURN(auto a, read_download_artifact(*artifact));
    d.artifact = std::move(a);
  }
  KELVO_ASSIGN_OR_RETURN(auto classifiers, map_or_empty(record, "classifiers"));
  KELVO_ASSIGN_OR_RETURN(
      d.classifiers,
      read_map<DownloadArtifact>(classifiers, record_of<DownloadArtifact>(read_download_artifact)));
  return d;
}

Result<Library> read_library(const json::Record& record) {
  Library lib;
  KELVO_ASSIGN_OR_RETURN(lib.name, required_text(record, "name"));
  KELVO_ASSIGN_OR_RETURN(auto downloads, optional_record(record, "downloads"));
  if (downloads) {
    KELVO_ASSIGN_OR_RETURN(auto d, read_library_downloads(*downloads));
    lib.downloads = std::move(d);
  }
  KELVO_ASSIGN_OR_RETURN(auto natives, map_or_empty(record, "natives"));
  KELVO_ASSIGN_OR_RETURN(lib.natives, read_map<std::string>(natives, [](const json::Value& v) {
                           return v.as_string();
                         }));
  KELVO_ASSIGN_OR_RETURN(auto rules, list_or_empty(record, "rules"));
  KELVO_ASSIGN_OR_RETURN(lib.rules, read_each<Rule>(rules, record_of<Rule>(read_rule)));
  KELVO_ASSIGN_OR_RETURN(lib.url, optional_text(record, "url"));
  return lib;
}

Result<LoggingFile> read_logging_file(const json::Record& record) {
  LoggingFile f;
  KELVO_ASSIGN_OR_RETURN(f.id, required_text(record, "id"));
  KELVO_ASSIGN_OR_RETURN(f.sha1, required_text(record, "sha1"));
  KELVO_ASSIGN_OR_RETURN(f.size, required_u64(record, "size"));
  KELVO_ASSIGN_OR_RETURN(f.url, required_text(record, "url"));
  return f;
}

Result<ClientLoggingConfiguration> read_client_logging_configuration(const json::Record& record) {
  ClientLoggingConfiguration c;
  KELVO_ASSIGN_OR_RETURN(c.argument, required_text(record, "argument"));
  KELVO_ASSIGN_OR_RETURN(auto file, required_record(record, "file"));
  KELVO_ASSIGN_OR_RETURN(c.file, read_logging_file(file));
  return c;
}

Result<LoggingConfiguration> read_logging_configuration(const json::Record& record) {
  LoggingConfiguration l;
  KELVO_ASSIGN_OR_RETURN(auto client, optional_record(record, "client"));
  if (client) {
    KELVO_ASSIGN_OR_RETURN(auto c, read_client_logging_configuration(*client));
    l.client = std::move(c);
  }
  return l;
}

Result<FabricLoaderVersion> read_fabric_loader_version(const json::Record& record) {
  FabricLoaderVersion v;
  KELVO_ASSIGN_OR_RETURN(v.version, required_text(record, "version"));
  KELVO_ASSIGN_OR_RETURN(v.stable, required_bool(record, "stable"));
  return v;
}

Result<FabricLoaderEntry> read_fabric_loader_entry(const json::Record& record) {
  FabricLoaderEntry e;
  KELVO_ASSIGN_OR_RETURN(auto loader, required_record(record, "loader"));
  KELVO_ASSIGN_OR_RETURN(e.loader, read_fabric_loader_version(loader));
  return e;
}

Result<std::vector<FabricLoaderEntry>> read_fabric_loader_list(std::string_view bytes) {
  KELVO_ASSIGN_OR_RETURN(auto doc, detail::parse_document(bytes));
  KELVO_ASSIGN_OR_RETURN(auto items, doc.root().as_array());
  return read_each<FabricLoaderEntry>(items,
                                      record_of<FabricLoaderEntry>(read_fabric_loader_entry));
}

}  // namespace kelvo::gamefiles
