#pragma once
// The CurseForge pack manifest, `manifest.json` at the root of a CurseForge
// pack archive: the game version, the candidate loaders, the pack's name and
// version, its mods as project and file ids, and the archive folder copied
// into the instance as it is.
//
//   {"minecraft":{"version":"1.20.1","modLoaders":[{"id":"forge-47.3.0","primary":true}]},
//    "manifestType":"minecraftModpack","name":"Cog","version":"1.4","author":"",
//    "files":[{"projectID":238222,"fileID":4712868,"required":true}],"overrides":"overrides"}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelvo::modpacks {

inline constexpr std::string_view kCurseForgeManifestEntry = "manifest.json";

struct CurseForgeLoader {
  std::string id;  // loader and version joined by a hyphen: forge-47.2.0
  bool primary = false;
};

struct CurseForgeMinecraft {
  std::string version;
  std::vector<CurseForgeLoader> modLoaders;
};

struct CurseForgeManifestFile {
  std::uint64_t projectID = 0;
  std::uint64_t fileID = 0;
  bool required = true;
};

struct CurseForgeManifest {
  CurseForgeMinecraft minecraft;
  std::string name;
  std::string version;
  std::vector<CurseForgeManifestFile> files;  // every entry, required or not, in pack order
  std::optional<std::string> overrides;       // none: nothing is copied
};

// Reads the manifest text. Unknown members are skipped at every level; a
// repeated member (an alias and its member count as one: `projectID` and
// `projectId`, `fileID` and `fileId`), a wrong type or a missing required
// member refuses the whole manifest. Each record may also be a JSON array of
// its values in member order, every position present (`overrides` may be
// null), except that a file entry may end after its file id. The error is
// for logs; the install says "The CurseForge pack manifest is invalid."
Result<CurseForgeManifest> read_curseforge_manifest(std::string_view text);

// The files the install fetches: those whose `required` is true, in order.
std::vector<CurseForgeManifestFile> required_curseforge_files(const CurseForgeManifest& manifest);

// The loader entry a pack runs on: the first primary one, else the first,
// else none.
const CurseForgeLoader* choose_curseforge_loader(const std::vector<CurseForgeLoader>& loaders);

// The pack's loader name: the chosen id, ASCII lower-cased, starting with
// "neoforge", "forge", "fabric" or "quilt" gives "NeoForge", "Forge",
// "Fabric" or "Quilt" (tested in that order); anything else "Vanilla".
std::string select_curseforge_loader(const std::vector<CurseForgeLoader>& loaders);

// The loader version: what follows the first hyphen of the chosen id (case
// kept, possibly empty); none without a chosen entry or without a hyphen.
std::optional<std::string> curseforge_loader_version(const CurseForgeLoader* chosen);

}  // namespace kelvo::modpacks
