#pragma once
// The Mojang version manifest: every published game version.
//
//   {"latest": {"release": "1.20.4", "snapshot": "24w09a"},
//    "versions": [{"id": "24w09a", "type": "snapshot", "url": "https://piston-meta.mojang.com/v1/packages/…/24w09a.json",
//                  "time": "…", "releaseTime": "…", "sha1": "…", "complianceLevel": 1}, …]}

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::gamefiles {

// One element of `versions`.
struct VersionReference {
  std::string id;
  std::string url;
  std::string sha1;
  std::string type;  // empty when missing
};
Result<VersionReference> read_version_reference(const json::Record& record);

struct VersionManifest {
  std::vector<VersionReference> versions;
};
Result<VersionManifest> read_version_manifest_record(const json::Record& record);
// Reads a whole manifest document.
Result<VersionManifest> read_version_manifest(std::string_view bytes);

// The first entry whose id equals `game_version` byte for byte.
const VersionReference* find_version(const VersionManifest& manifest, std::string_view game_version);

// The ids of every entry whose type is "release" (ASCII case ignored), in
// manifest order, neither sorted nor de-duplicated.
std::vector<std::string> release_version_ids(const VersionManifest& manifest);

}  // namespace kelvo::gamefiles
