#pragma once
// The published documents a hosted world's server is found through, read
// into hosting's own records: Mojang's version manifest and one version's
// metadata (for the server download and the Java it needs), and the Fabric
// metadata service's loader and installer lists. Keys are the services' own;
// other keys are skipped, a repeated or missing key or a wrong type refuses
// the whole document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelvo::hosting {

// {"versions": [{"id": "1.21.1", "url": "https://…/1.21.1.json", "sha1": "…", …}, …], …}
struct VersionReference {
  std::string id;
  std::string url;
  std::string sha1;
};
struct VersionManifest {
  std::vector<VersionReference> versions;
};

// {"downloads": {"server": {"sha1": "…", "size": 51627615, "url": "https://…/server.jar"}, …},
//  "javaVersion": {"component": "java-runtime-delta", "majorVersion": 21}, …}
struct ServerDownload {
  std::string url;
  std::string sha1;
  std::uint64_t size = 0;
};
struct JavaVersion {
  std::uint32_t majorVersion = 0;
};
struct ServerVersionMetadata {
  ServerDownload server;  // downloads.server
  std::optional<JavaVersion> javaVersion;
};

// [{"loader": {"version": "0.16.9", "stable": true, …}, …}, …]
struct FabricVersion {
  std::string version;
  bool stable = false;
};
struct FabricLoaderEntry {
  FabricVersion loader;
};
// [{"version": "1.0.1", "stable": true, …}, …]
struct FabricInstallerVersion {
  std::string version;
  bool stable = false;
};

Result<VersionManifest> read_version_manifest(std::string_view body);
Result<ServerVersionMetadata> read_server_version_metadata(std::string_view body);
Result<std::vector<FabricLoaderEntry>> read_fabric_loader_list(std::string_view body);
Result<std::vector<FabricInstallerVersion>> read_fabric_installer_list(std::string_view body);

// The first entry whose id equals `game_version` byte for byte.
std::optional<VersionReference> find_version_reference(const VersionManifest& manifest,
                                                       std::string_view game_version);

}  // namespace kelvo::hosting
