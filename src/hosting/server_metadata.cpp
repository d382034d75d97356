/*
 * Turns the JSON documents about Minecraft and Fabric versions into plain structures. Each public
 * reader parses the body under one shared limit, checks the shape of the root and then takes the
 * fields it needs; a missing required field at the top ends the read with an error. No state is
 * kept between calls, and the lookup at the end works on a manifest read earlier.
 */
#include "hosting/server_metadata.hpp"

#include "core/json.hpp"

namespace kelvo::hosting {

namespace {

// The bodies are capped by the download; the reader's cap matches it.
json::Limits limits() { return json::Limits{16u * 1024u * 1024u, json::kDefaultMaxDepth}; }

// The three fields serve in turn: the id finds the version, the url fetches its metadata, and the
// sha1 checks what arrived.
Result<VersionReference> read_reference(const json::Record& r) {
  VersionReference v;
  KELVO_ASSIGN_OR_RETURN(v.id, r.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(v.url, r.req_string("url"));
  KELVO_ASSIGN_OR_RETURN(v.sha1, r.req_string("sha1"));
  return v;
}

// Shared by both Fabric lists, whose version objects have the same two fields but sit at different
// depths.
Result<FabricVersion> read_fabric_version(const json::Record& r) {
  FabricVersion v;
  KELVO_ASSIGN_OR_RETURN(v.version, r.req_string("version"));
  KELVO_ASSIGN_OR_RETURN(v.stable, r.req_bool("stable"));
  return v;
}

}  // namespace

Result<VersionManifest> read_version_manifest(std::string_view body) {
  KELVO_ASSIGN_OR_RETURN(auto doc, json::parse(body, limits()));
  KELVO_ASSIGN_OR_RETURN(auto root, doc.root().as_record());
  KELVO_ASSIGN_OR_RETURN(auto list, root.req_array("versions"));
  VersionManifest m;
  KELVO_ASSIGN_OR_RETURN(m.versions, json::read_each<VersionReference>(list, json::record_of<VersionReference>(read_reference)));
  return m;
}

Result<ServerVersionMetadata> read_server_version_metadata(std::string_view body) {
  KELVO_ASSIGN_OR_RETURN(auto doc, json::parse(body, limits()));
  KELVO_ASSIGN_OR_RETURN(auto root, doc.root().as_record());
  // A version whose metadata offers no server download fails here, so the caller gets an error and
  // never an empty address.
  KELVO_ASSIGN_OR_RETURN(auto downloads, root.req_record("downloads"));
  KELVO_ASSIGN_OR_RETURN(auto server, downloads.req_record("server"));
  ServerVersionMetadata m;
  KELVO_ASSIGN_OR_RETURN(m.server.url, server.req_string("url"));
  KELVO_ASSIGN_OR_RETURN(m.server.sha1, server.req_string("sha1"));
  KELVO_ASSIGN_OR_RETURN(m.server.size, server.req_u64("size"));
  KELVO_ASSIGN_OR_RETURN(auto java, root.opt_record("javaVersion"));
  // Leaving javaVersion out is allowed and keeps the field empty, so the caller picks a default.
  // Once present, it must hold a majorVersion.
  if (java) {
    JavaVersion j;
    KELVO_ASSIGN_OR_RETURN(j.majorVersion, java->req_u32("majorVersion"));
    m.javaVersion = j;
  }
  return m;
}

Result<std::vector<FabricLoaderEntry>> read_fabric_loader_list(std::string_view body) {
  KELVO_ASSIGN_OR_RETURN(auto doc, json::parse(body, limits()));
  KELVO_ASSIGN_OR_RETURN(auto list, doc.root().as_array());
  // The version sits one level down, as in {"loader": {"version": "...", "stable": true}}; other
  // fields of the entry are not read.
  return json::read_each<FabricLoaderEntry>(list, json::record_of<FabricLoaderEntry>([](const json::Record& r) -> Result<FabricLoaderEntry> {
    KELVO_ASSIGN_OR_RETURN(auto loader, r.req_record("loader"));
    KELVO_ASSIGN_OR_RETURN(auto version, read_fabric_version(loader));
    return FabricLoaderEntry{std::move(version)};
  }));
}

Result<std::vector<FabricInstallerVersion>> read_fabric_installer_list(std::string_view body) {
  KELVO_ASSIGN_OR_RETURN(auto doc, json::parse(body, limits()));
  KELVO_ASSIGN_OR_RETURN(auto list, doc.root().as_array());
  // Here the version and stable fields lie directly in the entry, with no wrapping record as in
  // the loader list.
  return json::read_each<FabricInstallerVersion>(list, json::record_of<FabricInstallerVersion>([](const json::Record& r) -> Result<FabricInstallerVersion> {
    KELVO_ASSIGN_OR_RETURN(auto v, read_fabric_version(r));
    return FabricInstallerVersion{std::move(v.version), v.stable};
  }));
}

// The id must match exactly, so 1.21 does not find 1.21.4. The result is a copy and stays valid
// after the manifest is gone.
std::optional<VersionReference> find_version_reference(const VersionManifest& manifest,
                                                       std::string_view game_version) {
  for (const auto& v : manifest.versions)
    if (v.id == game_version) return v;
  return std::nullopt;
}

}  // namespace kelvo::hosting
