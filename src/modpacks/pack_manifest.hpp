#pragma once
// The launcher's own pack manifest, `kelvo-pack.json` at the root of a pack
// archive. Format 1 is an export: the whole pack travels in `overrides/` and
// `files` is empty. Format 2 is a code snapshot: only configuration travels,
// and every content file is pinned to an exact Modrinth or CurseForge file
// that the receiver fetches and verifies.
//
//   {"formatVersion":2,"name":"Cosy","version":"1.0","gameVersion":"1.20.1","loader":"fabric",
//    "loaderVersion":"0.15.11","files":[{"path":"mods/sodium.jar","provider":"Modrinth",
//    "projectId":"AANobbMI","releaseId":"OihdIimA","size":942000,"sha512":"…","sha1":"…"}]}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "modpacks/snapshot_file.hpp"

namespace kelvo::modpacks {

inline constexpr std::string_view kKelvoPackManifestEntry = "kelvo-pack.json";

struct KelvoPackManifest {
  std::uint8_t formatVersion = 1;
  std::string name;
  std::string version;  // may be empty
  std::string gameVersion;
  std::string loader;
  std::optional<std::string> loaderVersion;
  std::vector<SnapshotFile> files;
};

// Reads the manifest text: one JSON object, `formatVersion` an integer from
// 0 to 255, the five texts strings (`loaderVersion` may be null or absent),
// `files` absent or an array (never null) of entries holding exactly the
// seven SnapshotFile members. Unknown manifest members are ignored; a
// repeated member refuses the whole manifest. Lengths and values are the
// caller's to check. The error is for logs; callers give their own sentence.
Result<KelvoPackManifest> read_kelvo_pack_manifest(std::string_view text);

// Format 1 as an export writes it: two-space pretty JSON without `files`
// and without a final line break; `loaderVersion` only when there is one.
std::string write_kelvo_pack_manifest_pretty(const KelvoPackManifest& manifest);
// Format 2 as a snapshot writes it: compact; `files` only when not empty.
std::string write_kelvo_pack_manifest_compact(const KelvoPackManifest& manifest);

// True when a pinned entry may be fetched and installed: a shareable content
// path, 1 byte to 512 MiB, 128 and 40 hex digits, valid provider ids.
bool validate_snapshot_file(const SnapshotFile& file);

// Nothing when a received code snapshot may be installed, else one sentence,
// checked in this order: the game version and loader (the server rule,
// before anything else); format 2, a name of 1 to 100 bytes that is not all
// white space, a version of at most 80 bytes and at most 5,000 files
// ("Invalid code snapshot manifest. Update Kelvo if this format is newer.");
// each entry valid and its path unique ignoring case ("The code snapshot
// has an unsafe or duplicate content reference."); the sizes at most 12 GiB
// together ("Snapshot content exceeds 12 GB."); a present loader version of
// 1 to 100 ASCII letters, digits, '.' and '-' ("Invalid pinned loader
// version.").
Status check_code_snapshot_manifest(const KelvoPackManifest& manifest);

}  // namespace kelvo::modpacks
