/*
 * Turns published Minecraft metadata and the Fabric loader list from JSON into plain structs.
 * Readers nest the way the documents do: a library reader calls the downloads reader, which calls
 * the artifact reader, and a failure at any depth returns at once through KELVO_ASSIGN_OR_RETURN,
 * so no half-filled struct reaches a caller. Two functions start from raw bytes, for the asset
 * index and the Fabric list; both parse with parse_metadata_document and then check the shape of
 * the root. Nothing is shared between calls.
 */
#include "gamefiles/metadata_records.hpp"

namespace kelvo::gamefiles {

Result<json::Document> parse_metadata_document(std::string_view bytes, std::size_t max_bytes) {
  json::Limits limits;
  limits.max_bytes = max_bytes;
  // Documents nested 128 levels deep or more are refused; 127 pass.
  limits.max_depth = 127;
  return json::parse(bytes, limits);
}

Error refused_as(std::string_view sentence, const Error& reader_error) {
  Error e{std::string(sentence)};
  e.add_context(reader_error.describe());
  return e;
}


Result<RuleOperatingSystem> read_rule_operating_system(const json::Record& record) {
  RuleOperatingSystem os;
  KELVO_ASSIGN_OR_RETURN(os.name, record.opt_string("name"));
  KELVO_ASSIGN_OR_RETURN(os.arch, record.opt_string("arch"));
  KELVO_ASSIGN_OR_RETURN(os.version, record.opt_string("version"));
  return os;
}

Result<Rule> read_rule(const json::Record& record) {
  Rule rule;
  KELVO_ASSIGN_OR_RETURN(rule.action, record.req_string("action"));
  // An absent `os` leaves rule.os empty, while `"os": {}` gives a present RuleOperatingSystem
  // whose three fields are all absent. Code that evaluates rules has to treat the two as different
  // inputs.
  KELVO_ASSIGN_OR_RETURN(auto os, record.opt_record("os"));
  if (os) {
    KELVO_ASSIGN_OR_RETURN(auto read, read_rule_operating_system(*os));
    rule.os = std::move(read);
  }
  // A missing `features` becomes an empty map, but an explicit null is refused, unlike `os` above.
  // A value that is not a boolean refuses the rule, and with it the library that holds it.
  KELVO_ASSIGN_OR_RETURN(auto features, record.map_or("features", {}));
  KELVO_ASSIGN_OR_RETURN(rule.features,
                         json::read_map<bool>(features, [](const json::Value& v) { return v.as_bool(); }));
  return rule;
}

Result<DownloadArtifact> read_download_artifact(const json::Record& record) {
  DownloadArtifact a;
  // Only `url` must be there. One reader serves the client jar, library jars and classifier jars,
  // so callers have to cope with an absent path, checksum or size.
  KELVO_ASSIGN_OR_RETURN(a.path, record.opt_string("path"));
  KELVO_ASSIGN_OR_RETURN(a.sha1, record.opt_string("sha1"));
  KELVO_ASSIGN_OR_RETURN(a.size, record.opt_u64("size"));
  KELVO_ASSIGN_OR_RETURN(a.url, record.req_string("url"));
  return a;
}

Result<VersionDownloads> read_version_downloads(const json::Record& record) {
  VersionDownloads d;
  // Other downloads listed beside `client` are skipped, so a fault inside them does not refuse the
  // version; a missing `client` does.
  KELVO_ASSIGN_OR_RETURN(auto client, record.req_record("client"));
  KELVO_ASSIGN_OR_RETURN(d.client, read_download_artifact(client));
  return d;
}

Result<AssetIndexReference> read_asset_index_reference(const json::Record& record) {
  AssetIndexReference r;
  KELVO_ASSIGN_OR_RETURN(r.id, record.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(r.url, record.req_string("url"));
  KELVO_ASSIGN_OR_RETURN(r.sha1, record.req_string("sha1"));
  KELVO_ASSIGN_OR_RETURN(r.size, record.req_u64("size"));
  return r;
}

Result<AssetObject> read_asset_object(const json::Record& record) {
  AssetObject o;
  KELVO_ASSIGN_OR_RETURN(o.hash, record.req_string("hash"));
  KELVO_ASSIGN_OR_RETURN(o.size, record.req_u64("size"));
  return o;
}

Result<AssetIndex> read_asset_index_record(const json::Record& record) {
  AssetIndex index;
  // `{"objects": {}}` reads as an empty index, but `{}` is refused because the key is required.
  // One object without its hash or size refuses the whole index.
  KELVO_ASSIGN_OR_RETURN(auto entries, record.req_map("objects"));
  KELVO_ASSIGN_OR_RETURN(index.objects,
                         json::read_map<AssetObject>(entries, json::record_of<AssetObject>(read_asset_object)));
  return index;
}

Result<AssetIndex> read_asset_index(std::string_view bytes) {
  // Stored indexes are read back from disk; real ones are under 1 MiB, the
  // cap only keeps a damaged file from filling memory.
  KELVO_ASSIGN_OR_RETURN(auto doc, parse_metadata_document(bytes, 64u * 1024u * 1024u));
  // A root that is a list or a bare value is refused here. The index returned owns its strings, so
  // it outlives `doc`.
  KELVO_ASSIGN_OR_RETURN(auto root, doc.root().as_record());
  return read_asset_index_record(root);
}

Result<JavaVersion> read_java_version(const json::Record& record) {
  JavaVersion v;
  KELVO_ASSIGN_OR_RETURN(v.major_version, record.req_u32("majorVersion"));
  return v;
}

Result<LibraryDownloads> read_library_downloads(const json::Record& record) {
  LibraryDownloads d;
  // Both keys may be missing: `"downloads": {}` gives no artifact and an empty classifier map, and
  // still counts as success.
  KELVO_ASSIGN_OR_RETURN(auto artifact, record.opt_record("artifact"));
  if (artifact) {
    KELVO_ASSIGN_OR_RETURN(auto a, read_download_artifact(*artifact));
    d.artifact = std::move(a);
  }
  KELVO_ASSIGN_OR_RETURN(auto classifiers, record.map_or("classifiers", {}));
  KELVO_ASSIGN_OR_RETURN(
      d.classifiers,
      json::read_map<DownloadArtifact>(classifiers, json::record_of<DownloadArtifact>(read_download_artifact)));
  return d;
}

Result<Library> read_library(const json::Record& record) {
  Library lib;
  KELVO_ASSIGN_OR_RETURN(lib.name, record.req_string("name"));
  KELVO_ASSIGN_OR_RETURN(auto downloads, record.opt_record("downloads"));
  if (downloads) {
    KELVO_ASSIGN_OR_RETURN(auto d, read_library_downloads(*downloads));
    lib.downloads = std::move(d);
  }
  KELVO_ASSIGN_OR_RETURN(auto natives, record.map_or("natives", {}));
  KELVO_ASSIGN_OR_RETURN(lib.natives, json::read_map<std::string>(natives, [](const json::Value& v) {
                           return v.as_string();
                         }));
  // A missing `rules` and an empty list both arrive as an empty vector, so later code cannot tell
  // them apart.
  KELVO_ASSIGN_OR_RETURN(auto rules, record.array_or("rules", {}));
  KELVO_ASSIGN_OR_RETURN(lib.rules, json::read_each<Rule>(rules, json::record_of<Rule>(read_rule)));
  KELVO_ASSIGN_OR_RETURN(lib.url, record.opt_string("url"));
  return lib;
}

Result<LoggingFile> read_logging_file(const json::Record& record) {
  LoggingFile f;
  // Stricter than read_download_artifact: checksum and size are required here, so users of a
  // LoggingFile need no absent case.
  KELVO_ASSIGN_OR_RETURN(f.id, record.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(f.sha1, record.req_string("sha1"));
  KELVO_ASSIGN_OR_RETURN(f.size, record.req_u64("size"));
  KELVO_ASSIGN_OR_RETURN(f.url, record.req_string("url"));
  return f;
}

Result<ClientLoggingConfiguration> read_client_logging_configuration(const json::Record& record) {
  ClientLoggingConfiguration c;
  KELVO_ASSIGN_OR_RETURN(c.argument, record.req_string("argument"));
  KELVO_ASSIGN_OR_RETURN(auto file, record.req_record("file"));
  KELVO_ASSIGN_OR_RETURN(c.file, read_logging_file(file));
  return c;
}

Result<LoggingConfiguration> read_logging_configuration(const json::Record& record) {
  LoggingConfiguration l;
  // Logging without a client part is accepted, but a client part that is present must be complete,
  // down to its file's checksum and size.
  KELVO_ASSIGN_OR_RETURN(auto client, record.opt_record("client"));
  if (client) {
    KELVO_ASSIGN_OR_RETURN(auto c, read_client_logging_configuration(*client));
    l.client = std::move(c);
  }
  return l;
}

Result<FabricLoaderVersion> read_fabric_loader_version(const json::Record& record) {
  FabricLoaderVersion v;
  KELVO_ASSIGN_OR_RETURN(v.version, record.req_string("version"));
  // Required even though the struct defaults to false: an entry without `stable` is an error, not
  // an unstable release.
  KELVO_ASSIGN_OR_RETURN(v.stable, record.req_bool("stable"));
  return v;
}

Result<FabricLoaderEntry> read_fabric_loader_entry(const json::Record& record) {
  FabricLoaderEntry e;
  KELVO_ASSIGN_OR_RETURN(auto loader, record.req_record("loader"));
  KELVO_ASSIGN_OR_RETURN(e.loader, read_fabric_loader_version(loader));
  return e;
}

Result<std::vector<FabricLoaderEntry>> read_fabric_loader_list(std::string_view bytes) {
  // Uses the default size cap, not the larger one of the asset index. An empty list succeeds with
  // no entries; one bad entry refuses the whole list instead of being dropped.
  KELVO_ASSIGN_OR_RETURN(auto doc, parse_metadata_document(bytes));
  KELVO_ASSIGN_OR_RETURN(auto items, doc.root().as_array());
  return json::read_each<FabricLoaderEntry>(items,
                                      json::record_of<FabricLoaderEntry>(read_fabric_loader_entry));
}

}  // namespace kelvo::gamefiles
