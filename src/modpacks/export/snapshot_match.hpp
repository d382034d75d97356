#pragma once
// Whether a provider's record describes exactly one pinned file. Pure: no
// request, no state, never a failure; any missing member, wrong type, other
// size or other digest simply does not match.
//
//   Modrinth version: {"id":"OihdIimA","project_id":"AANobbMI","files":[{"size":942000,
//     "url":"https://cdn.modrinth.com/data/AANobbMI/versions/OihdIimA/sodium.jar",
//     "hashes":{"sha512":"…","sha1":"…"}}]}
//   CurseForge file: {"id":4567890,"modId":394468,"fileLength":942000,
//     "hashes":[{"value":"…","algo":1},{"value":"…","algo":2}],"downloadUrl":"…"}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "modpacks/snapshot_file.hpp"

namespace kelvo::modpacks {

struct PinnedModrinthFile {
  std::string project_id;
  std::string version_id;
  std::string url;  // as the record has it
};

// The version's ids and the first file record with the pin's size and both
// digests (ASCII case ignored), when that file is served from the Modrinth
// file CDN host exactly. The version's ids must be 1 to 64 ASCII letters
// and digits; they are not compared with the pin's here.
std::optional<PinnedModrinthFile> parse_pinned_modrinth_version(const SnapshotFile& pin, const json::Value& version);

// True when the record's "id" and "modId" (unsigned integers) are the pin's
// release and project ids, "fileLength" its size, and "hashes" holds its
// SHA-1 under "algo" 1 (ASCII case ignored).
bool parse_pinned_curseforge_file(const SnapshotFile& pin, const json::Value& file);

// A pin's CurseForge id as a number: unsigned decimal, an optional leading
// '+', leading zeros allowed; nothing when it does not read.
std::optional<std::uint64_t> curseforge_pin_id(std::string_view text);

}  // namespace kelvo::modpacks
