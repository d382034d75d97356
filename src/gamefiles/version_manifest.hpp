#pragma once
// The Mojang version manifest: every published game version.
//
//   {"latest": {"release": "1.20.4", "snapshot": "24w09a"},
//    "versions": [{"id": "24w09a", "type": "snapshot", "url": "https://piston-meta.mojang.com/v1/packages/…/24w09a.json",
//                  "time": "…", "releaseTime": "…", "sha1": "…", "complianceLevel": 1}, …]}

#include <filesystem>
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
// The same members (`type` only when not empty), as the manifest lists them.
json::Json write_version_reference(const VersionReference& reference);

struct VersionManifest {
  std::vector<VersionReference> versions;
};
Result<VersionManifest> read_version_manifest_record(const json::Record& record);
// Reads a whole manifest document.
Result<VersionManifest> read_version_manifest(std::string_view bytes);

// The manifest entry an installed version document was checked against,
// kept beside it as `versions/<id>/<id>` + this suffix. A launch whose saved
// document still has the entry's SHA-1 starts from it without asking the
// network; the version list, which reads the manifest anyway, drops entries
// the manifest has since changed, so the next launch fetches the new document.
inline constexpr std::string_view kInstalledReferenceSuffix = ".manifest-entry.json";
std::filesystem::path installed_reference_file(const std::filesystem::path& versions_dir, std::string_view id);
// The entry kept for version `id`; nullopt when there is none or it is
// unreadable or names another id.
std::optional<VersionReference> read_installed_reference(const std::filesystem::path& versions_dir,
                                                         std::string_view id);
// Written atomically.
Status write_installed_reference(const std::filesystem::path& versions_dir, const VersionReference& reference);
// Removes every kept entry below `versions_dir` whose version the manifest
// lists with another SHA-1. Never fails: a record left behind
// only means its launch trusts the document it already verified once.
void forget_outdated_installed_references(const std::filesystem::path& versions_dir, const VersionManifest& manifest);

// The first entry whose id equals `game_version` byte for byte.
const VersionReference* find_version(const VersionManifest& manifest, std::string_view game_version);

// The ids of every entry whose type is "release" (ASCII case ignored), in
// manifest order, neither sorted nor de-duplicated.
std::vector<std::string> release_version_ids(const VersionManifest& manifest);

}  // namespace kelvo::gamefiles
